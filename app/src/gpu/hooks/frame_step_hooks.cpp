// The title's map, logic and frame steps, bound where frame interpolation
// gates and blends them; without the interpolation clock each runs the
// title's own step unchanged.
#include "vantor/ppc_context.h"

#define QUENMARK_HOOK(address, name) \
  PPC_EXTERN_FUNC(name);             \
  PPC_EXTERN_FUNC(__imp__##name);
#include "hooks.def"
#undef QUENMARK_HOOK

PPC_FUNC(sub_82677D20) { __imp__sub_82677D20(ctx, base); }
PPC_FUNC(sub_826843D8) { __imp__sub_826843D8(ctx, base); }
PPC_FUNC(sub_82684518) { __imp__sub_82684518(ctx, base); }

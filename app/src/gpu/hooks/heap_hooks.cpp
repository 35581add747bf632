// The title's heap routines under the heap watch: its free, its two
// allocation routines and its release routine. With the watch off each runs
// the routine it replaces and nothing else.
#include "gpu/diagnostics/heap_watch.h"
#include "vantor/ppc_context.h"

#define QUENMARK_HOOK(address, name) \
  PPC_EXTERN_FUNC(name);             \
  PPC_EXTERN_FUNC(__imp__##name);
#include "hooks.def"
#undef QUENMARK_HOOK

PPC_FUNC(sub_82188C88) { gpu::HeapWatchFree(ctx, base, __imp__sub_82188C88); }
PPC_FUNC(sub_82189628) { gpu::HeapWatchAllocation(ctx, base, __imp__sub_82189628); }
PPC_FUNC(sub_82189A98) { gpu::HeapWatchAllocation(ctx, base, __imp__sub_82189A98); }
PPC_FUNC(sub_82583C28) { gpu::HeapWatchRelease(ctx, base, __imp__sub_82583C28); }

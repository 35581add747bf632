// The title's two shader lookups and its three material routines under the
// shader-key census. With diagnostics off each runs the routine it replaces
// and nothing else.
#include "gpu/diagnostics/shader_census.h"
#include "vantor/ppc_context.h"

#define QUENMARK_HOOK(address, name) \
  PPC_EXTERN_FUNC(name);             \
  PPC_EXTERN_FUNC(__imp__##name);
#include "hooks.def"
#undef QUENMARK_HOOK

// The title's routine that answers a material's record (translated, unhooked).
PPC_EXTERN_FUNC(sub_820FFD30);

PPC_FUNC(sub_820F5A80) { gpu::CensusShaderLookup(ctx, base, gpu::kCensusVertex, __imp__sub_820F5A80); }
PPC_FUNC(sub_820F5B68) { gpu::CensusShaderLookup(ctx, base, gpu::kCensusPixel, __imp__sub_820F5B68); }
PPC_FUNC(sub_82105648) { gpu::CensusMaterial(ctx, base, 5, __imp__sub_82105648, sub_820FFD30); }
PPC_FUNC(sub_82107498) { gpu::CensusMaterial(ctx, base, 10, __imp__sub_82107498, sub_820FFD30); }
PPC_FUNC(sub_821039A0) { gpu::CensusMaterial(ctx, base, 14, __imp__sub_821039A0, sub_820FFD30); }

// The title's time-base read, answered by the state capture's clock when one
// is configured; and the title routines the state capture calls itself.
#include "gpu/diagnostics/state_clock.h"
#include "gpu/diagnostics/state_routines.h"
#include "ppc_recomp_shared.h"

PPC_EXTERN_FUNC(__imp__sub_8212F708);

PPC_FUNC(sub_8217DDD0) { gpu::StateClockHook(ctx, base, __imp__sub_8217DDD0); }

namespace {
const bool routines_known = gpu::SetStateCaptureRoutines(sub_82140540, __imp__sub_8212F708);
}  // namespace

// The title's time-base read, answered by the state capture's clock when one
// is configured.
#include "gpu/diagnostics/state_clock.h"
#include "ppc_recomp_shared.h"

PPC_FUNC(sub_8217DDD0) { gpu::StateClockHook(ctx, base, __imp__sub_8217DDD0); }

// The hooks on the map and logic steps of the title's main loop: with
// interpolation active they run only on display frames the clock gives a
// logic step.
#include "gpu/interpolation/tick/clock_internal.h"
#include "vantor/ppc_context.h"

PPC_EXTERN_FUNC(__imp__sub_82677D20);
PPC_EXTERN_FUNC(__imp__sub_826843D8);

namespace gpu::tick {

void MapStep(PPCContext& ctx, std::uint8_t* base) {
  CheckFrameRate(base);
  if (InterpolationActive()) {
    Tick(base);
    if (!CurrentState()->tick) return;
  }
  __imp__sub_82677D20(ctx, base);
}

}  // namespace gpu::tick

PPC_FUNC_IMPL(sub_82677D20) { gpu::tick::MapStep(ctx, base); }

PPC_FUNC_IMPL(sub_826843D8) {
  using namespace gpu::tick;
  if (InterpolationActive()) {
    Tick(base);
    if (!CurrentState()->tick) return;
  }
  __imp__sub_826843D8(ctx, base);
}

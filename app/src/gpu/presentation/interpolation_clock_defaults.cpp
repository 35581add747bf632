// Weak answers for a program without frame interpolation: never requested,
// never engaged. The interpolation clock's own definitions replace them.
#include "gpu/presentation/interpolation_clock.h"

namespace gpu::tick {

[[gnu::weak]] bool InterpolationRequested() { return false; }
[[gnu::weak]] bool InterpolationEngaged() { return false; }
[[gnu::weak]] std::uint32_t PaceRate() { return 0; }
[[gnu::weak]] std::string StatusText() { return {}; }

}  // namespace gpu::tick

#pragma once
// Two process-wide clocks of the renderer: the own-draw count (raised once
// per draw handed to the engine) and the completed-swap count (raised by the
// swap after each title swap). The swap in progress is SwapCount() + 1.

#include <cstdint>

namespace gpu {

std::uint64_t OwnDrawCount();
// Raises the own-draw count; answers the new value (the first is 1).
std::uint64_t NextOwnDraw();
std::uint64_t SwapCount();
// Raises the completed-swap count after a title swap; answers the new value.
std::uint64_t CountCompletedSwap();

}  // namespace gpu

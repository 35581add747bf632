#pragma once
// The own-draw count: raised once per draw handed to the engine. The swap
// clock beside it is host::SwapCount (title_loading.h), raised only by the swap
// hook; the swap in progress is host::SwapCount() + 1.

#include <cstdint>

namespace gpu {

std::uint64_t OwnDrawCount();
// Raises the own-draw count; answers the new value (the first is 1).
std::uint64_t NextOwnDraw();

}  // namespace gpu

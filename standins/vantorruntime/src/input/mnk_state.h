// Internal: the keyboard-and-mouse state the window feeds and the
// keyboard-and-mouse driver reads, shared by every thread.
#pragma once

#include <array>
#include <cstdint>

namespace vantor::input::mnk::detail {

struct Snapshot {
  std::array<bool, 256> keys{};
  uint32_t mouse_buttons = 0;  // bit b for button b (1 left, 2 right, 3 middle, 4, 5)
};

Snapshot ReadSnapshot();
// Mouse motion since the previous take of the stick accumulator.
void TakeStickDelta(float& dx, float& dy);

}  // namespace vantor::input::mnk::detail

// Process-wide switches that the input side reads on the threads that poll
// input; written by the application frame and the in-game menu.
#pragma once

#include <atomic>

namespace quenmark {

// Set once, when the runtime is configured, to whether the native renderer was
// switched on; never changed afterwards.
extern std::atomic<bool> NativeRendererOn;
// Set while the in-game menu, a menu notice or question over the running game,
// or the orderly exit owns the input; the title then reads neutral input.
// Every write is an exchange.
extern std::atomic<bool> MenuOwnsInput;

}  // namespace quenmark

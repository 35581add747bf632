// Crash reporting with the player's consent: the parts the application's
// start-up and shutdown call.
#pragma once

namespace quenmark::reporting {

// Stops crash reporting when it is active; repeated calls are harmless.
void Shutdown();

}  // namespace quenmark::reporting

// Applying a controls configuration to the running game.
#pragma once

#include "controls/config.h"

namespace quenmark::controls {

// Validates the record, publishes it as current and hands the runtime the
// keyboard-and-mouse profile of the player on "keyboard" (or else on "auto").
// An invalid record changes nothing.
void Apply(const Config& config);

}  // namespace quenmark::controls

// What an edit in the settings panel hands the renderer while the title runs:
// the keys the renderer takes live and how each sets its field of the live
// settings record.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/game_config.h"
#include "gpu/settings/live_settings.h"

namespace quenmark {

// Sets the one field of `settings` that `key` stands for from `config`; false
// (and nothing changed) for a key the renderer does not take live.
bool SetLiveField(std::string_view key, const GameConfig& config, gpu::LiveSettings& settings);

// "fsr" 2, "cas" 1, any other text 0.
std::uint8_t PresentEffectCode(std::string_view effect);
// "fxaa_extreme" 2, "fxaa" 1, any other text 0.
std::uint8_t SwapPostEffectCode(std::string_view effect);

}  // namespace quenmark

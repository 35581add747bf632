/*
 * Publishes a configuration and, once Publish has accepted it, derives the runtime's
 * keyboard-and-mouse profile from the same record, so a refused record leaves both the current
 * configuration and the profile as they were.
 */
#include "controls/apply.h"

#include <memory>

#include "vantor/input/mnk.h"

namespace quenmark::controls {
namespace {

// The highest-numbered player on exactly "keyboard", else on exactly "auto".
const Player* KeyboardPlayer(const Config& config, size_t& index) {
  for (const char* selection : {"keyboard", "auto"}) {
    for (size_t i = kPlayerCount; i-- > 0;) {
      if (config.players[i].device == selection) {
        index = i;
        return &config.players[i];
      }
    }
  }
  return nullptr;
}

}  // namespace

void Apply(const Config& config) {
  if (!Publish(config)) return;
  // A version-0 record installs a null profile. A version-1 record with no matching player still
  // installs a Profile object, with active left as constructed.
  if (config.version == 0) {
    vantor::input::mnk::SetProfile(nullptr);
    return;
  }
  auto profile = std::make_shared<vantor::input::mnk::Profile>();
  size_t index = 0;
  if (const Player* p = KeyboardPlayer(config, index)) {
    profile->active = true;
    profile->player = static_cast<int32_t>(index);
    profile->mouse = p->mouse;
    profile->sensitivity = p->sensitivity;
    for (size_t i = 0; i < kBindingCount; ++i) profile->keys[i] = p->keys[i];
  }
  vantor::input::mnk::SetProfile(std::move(profile));
}

}  // namespace quenmark::controls

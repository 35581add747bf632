// Lets a game pad drive the menus: once per frame the pads of the device
// inventory become menu keys (with keyboard-like repeat on the directions),
// and the game-menu chord is watched whether or not a menu shows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "controls/devices.h"

namespace quenmark::menu {

class PadNavigator {
 public:
  using KeySink = std::function<void(uint16_t)>;

  static constexpr int64_t kFirstRepeatNs = 350'000'000;
  static constexpr int64_t kRepeatNs = 100'000'000;

  void Initialize();
  void Shutdown();
  void SetGameMenuChord(std::string chord, std::function<void()> on_chord);
  void Poll(const std::shared_ptr<controls::Inventory>& inventory, bool enabled, const KeySink& sink,
            bool allow_sticks);
  // The repeat logic over the nine menu-input bits (Up, Down, Left, Right,
  // Accept, Back, previous tab, next tab, Clear).
  void EmitKeys(uint32_t bits, int64_t now_ns, const KeySink& sink);

  const std::string& chord() const { return chord_; }
  bool sdl_ready() const { return sdl_ready_; }

  // The monotonic clock Poll reads; tests replace it.
  std::function<int64_t()> clock;

 private:
  bool sdl_ready_ = false;
  uint32_t held_ = 0;
  bool stick_latch_ = false;
  std::string chord_ = "Back+Start";
  std::function<void()> on_chord_;
  bool chord_held_ = false;
  std::array<int64_t, 4> next_repeat_{};
};

}  // namespace quenmark::menu

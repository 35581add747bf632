/*
 * Turns pad readings into menu key codes and watches for the chord that runs a callback. Each poll
 * merges the buttons and the first two axes of the pads into nine bits, looks for the whole chord
 * on a single pad, and hands the bits to the repeat logic, which calls the sink. The held bits,
 * the chord flag and the stick latch carry over from poll to poll and tell a new press from a held
 * one, so polling has to go on while no menu takes keys.
 */
#include "menu/pad_navigator.h"

#include <chrono>
#include <cmath>

#include <SDL.h>

namespace quenmark::menu {
namespace {

constexpr double kStickPress = 0.49;
constexpr double kStickRest = 0.35;
constexpr uint16_t kMenuKeys[9] = {38, 40, 37, 39, 13, 27, 33, 34, 46};
constexpr uint16_t kButtonBits[9] = {0x0001, 0x0002, 0x0004, 0x0008, 0x1000, 0x2000, 0x0100, 0x0200, 0x4000};

// Any other name, the default "Back+Start" included, gives the last mask.
uint16_t ChordMask(const std::string& chord) {
  if (chord == "LB+RB+Start") return 0x0100 | 0x0200 | 0x0010;
  if (chord == "L3+R3") return 0x0040 | 0x0080;
  return 0x0020 | 0x0010;
}

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void PadNavigator::Initialize() { sdl_ready_ = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0; }

void PadNavigator::Shutdown() {
  // SDL counts the starts of a subsystem, so only a start that succeeded is paired with a quit.
  if (sdl_ready_) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  sdl_ready_ = false;
}

void PadNavigator::SetGameMenuChord(std::string chord, std::function<void()> on_chord) {
  chord_ = std::move(chord);
  on_chord_ = std::move(on_chord);
}

void PadNavigator::Poll(const std::shared_ptr<controls::Inventory>& inventory, bool enabled, const KeySink& sink,
                        bool allow_sticks) {
  if (!allow_sticks) {
    // Once barred, the sticks count again only after those of every pad are back at rest: one at
    // 0.4 presses nothing, being under 0.49, yet still keeps the latch.
    stick_latch_ = true;
  } else if (stick_latch_) {
    bool centred = true;
    if (inventory) {
      for (const controls::Device& device : inventory->devices) {
        if (device.keyboard) continue;
        if (std::fabs(device.reading.axes[0]) > kStickRest || std::fabs(device.reading.axes[1]) > kStickRest) {
          centred = false;
        }
      }
    }
    if (centred) stick_latch_ = false;
  }
  const bool sticks = allow_sticks && !stick_latch_;
  const uint16_t chord_mask = ChordMask(chord_);
  uint32_t bits = 0;
  bool chord = false;
  if (inventory) {
    for (const controls::Device& device : inventory->devices) {
      if (device.keyboard) continue;
      const uint16_t buttons = device.reading.buttons;
      for (size_t i = 0; i < 9; ++i) {
        if (buttons & kButtonBits[i]) bits |= 1u << i;
      }
      if (sticks) {
        const double x = device.reading.axes[0];
        const double y = device.reading.axes[1];
        if (y > kStickPress) bits |= 1u << 0;
        if (y < -kStickPress) bits |= 1u << 1;
        if (x < -kStickPress) bits |= 1u << 2;
        if (x > kStickPress) bits |= 1u << 3;
      }
      if ((buttons & chord_mask) == chord_mask) chord = true;
    }
  }
  const int64_t now = clock ? clock() : SteadyNow();
  // Held before the callback runs: closing the game menu draws a menu frame,
  // which polls again while the chord is still down, and that poll must not
  // fire it a second time.
  const bool pressed = chord && !chord_held_;
  chord_held_ = chord;
  if (pressed && on_chord_) on_chord_();
  // While disabled, zero bits go in rather than no call at all, which clears the held bits and
  // ends any running repeat.
  EmitKeys(enabled ? bits : 0, now, sink);
}

// A direction held from 0 ms sends at once, again from 350 ms on, then at least 100 ms apart; the
// other five keys send once per press. The next repeat counts from the current poll, so a long
// frame yields one key and not a burst.
void PadNavigator::EmitKeys(uint32_t bits, int64_t now_ns, const KeySink& sink) {
  for (size_t i = 0; i < 9; ++i) {
    const uint32_t bit = 1u << i;
    if (!(bits & bit)) continue;
    const bool was_held = held_ & bit;
    if (i < 4) {
      if (!was_held) {
        sink(kMenuKeys[i]);
        next_repeat_[i] = now_ns + kFirstRepeatNs;
      } else if (now_ns >= next_repeat_[i]) {
        sink(kMenuKeys[i]);
        next_repeat_[i] = now_ns + kRepeatNs;
      }
    } else if (!was_held) {
      sink(kMenuKeys[i]);
    }
  }
  held_ = bits;
}

}  // namespace quenmark::menu

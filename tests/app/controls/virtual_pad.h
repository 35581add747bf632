// An SDL virtual game controller for tests: buttons and axes set by hand, and
// the rumble requests SDL passes to it.
#pragma once

#include <SDL.h>

#include <atomic>
#include <string>

namespace quenmark::testing {

// Attaches a controller to SDL that has no hardware behind it and opens it like a real one. State
// set through the setters is flushed at once, so its events are queued when the call returns.
// Rumble comes back through the userdata pointer, so SDL holds this object's address until Detach;
// the atomic members rule out copies that would leave it pointing elsewhere.
class VirtualPad {
 public:
  explicit VirtualPad(const char* name = "Test Pad") {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return;
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = 15;  // A .. D-pad right
    desc.button_mask = (1u << 15) - 1;
    desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    desc.name = name;
    desc.userdata = this;
    desc.Rumble = [](void* self, Uint16 low, Uint16 high) -> int {
      auto* pad = static_cast<VirtualPad*>(self);
      pad->rumble_low = low;
      pad->rumble_high = high;
      ++pad->rumble_calls;
      return 0;
    };
    index_ = SDL_JoystickAttachVirtualEx(&desc);
    if (index_ >= 0) {
      instance_ = SDL_JoystickGetDeviceInstanceID(index_);
      joystick_ = SDL_JoystickOpen(index_);
    }
    // Triggers map the whole axis range, so the centre value 0 would read as half pressed.
    SetAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    SetAxis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    Flush();
  }
  ~VirtualPad() { Detach(); }

  bool ok() const { return joystick_ != nullptr; }
  SDL_JoystickID instance() const { return instance_; }

  void SetButton(SDL_GameControllerButton button, bool down) {
    SDL_JoystickSetVirtualButton(joystick_, button, down ? 1 : 0);
    Flush();
  }
  // Virtual axes span -32768..32767; a trigger at rest is -32768.
  void SetAxis(SDL_GameControllerAxis axis, int16_t value) {
    if (joystick_) SDL_JoystickSetVirtualAxis(joystick_, axis, value);
    Flush();
  }
  void Detach() {
    if (!joystick_) return;
    SDL_JoystickClose(joystick_);
    joystick_ = nullptr;
    // Device indexes shift as controllers come and go, so the pad is found again by its instance
    // id and not by index_.
    for (int i = 0, n = SDL_NumJoysticks(); i < n; ++i) {
      if (SDL_JoystickGetDeviceInstanceID(i) == instance_) SDL_JoystickDetachVirtual(i);
    }
    Flush();
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }

  std::atomic<int> rumble_calls{0};
  std::atomic<Uint16> rumble_low{0}, rumble_high{0};

 private:
  // SDL only stores virtual values when they are set; the update turns them into state and events.
  static void Flush() {
    SDL_JoystickUpdate();
    SDL_PumpEvents();
  }

  int index_ = -1;
  SDL_JoystickID instance_ = -1;
  SDL_Joystick* joystick_ = nullptr;
};

}  // namespace quenmark::testing

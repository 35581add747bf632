// Test helper loaded into the real program (LD_PRELOAD): a game pad plugged in
// as SDL reports one. When the program starts SDL's game-controller subsystem,
// one SDL virtual game controller is attached; before each controller update
// the program asks SDL for, its buttons are set from the file that
// QUENMARK_TEST_PAD_FILE names: the SDL names of the held buttons ("back",
// "start", "a", "dpdown", ...), separated by blanks. The program reads the pad
// through its own device inventory, as it reads a real one.
#include <SDL.h>
#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace {

SDL_Joystick* pad = nullptr;

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void Attach() {
  if (pad || std::getenv("QUENMARK_TEST_PAD_FILE") == nullptr) return;
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1;
  desc.button_mask = (1u << desc.nbuttons) - 1;
  desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
  desc.name = "Test Pad";
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  if (index < 0) return;
  pad = SDL_JoystickOpen(index);
  // Triggers at rest.
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
}

void ApplyHeldButtons() {
  if (!pad) return;
  std::set<std::string> held;
  std::ifstream in(std::getenv("QUENMARK_TEST_PAD_FILE"));
  for (std::string name; in >> name;) held.insert(name);
  for (int button = 0; button <= SDL_CONTROLLER_BUTTON_DPAD_RIGHT; ++button) {
    const char* name = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
    SDL_JoystickSetVirtualButton(pad, button, name != nullptr && held.count(name) ? 1 : 0);
  }
}

}  // namespace

extern "C" int SDL_InitSubSystem(Uint32 flags) {
  static const auto next = Next<int (*)(Uint32)>("SDL_InitSubSystem");
  const int result = next(flags);
  if (result == 0 && (flags & SDL_INIT_GAMECONTROLLER) != 0) Attach();
  return result;
}

extern "C" void SDL_GameControllerUpdate(void) {
  static const auto next = Next<void (*)(void)>("SDL_GameControllerUpdate");
  ApplyHeldButtons();
  next();
}

// Test helper loaded into the real program (LD_PRELOAD): a game pad plugged in
// as SDL reports one. When the program starts SDL's game-controller subsystem,
// one SDL virtual game controller is attached; before each controller update
// the program asks SDL for, its buttons are set from the file that
// QUENMARK_TEST_PAD_FILE names: the SDL names of the held buttons ("back",
// "start", "a", "dpdown", ...) and the deflected axes as name=value with SDL's
// axis names and range ("leftx=-32768", "lefty=3276"; the others at rest),
// separated by blanks. The rumble the program asks of the pad is appended, one
// "low high" line a request, to the file QUENMARK_TEST_PAD_RUMBLE_FILE names.
// The program reads the pad through its own device inventory, as it reads a
// real one.
#include <SDL.h>
#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <map>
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
  desc.Rumble = [](void*, Uint16 low, Uint16 high) -> int {
    if (const char* file = std::getenv("QUENMARK_TEST_PAD_RUMBLE_FILE")) {
      std::ofstream(file, std::ios::app) << low << ' ' << high << '\n';
    }
    return 0;
  };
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
  std::map<int, Sint16> deflected;
  std::ifstream in(std::getenv("QUENMARK_TEST_PAD_FILE"));
  for (std::string name; in >> name;) {
    const std::size_t equals = name.find('=');
    if (equals == std::string::npos) {
      held.insert(name);
      continue;
    }
    const SDL_GameControllerAxis axis = SDL_GameControllerGetAxisFromString(name.substr(0, equals).c_str());
    const long value = std::strtol(name.c_str() + equals + 1, nullptr, 10);
    if (axis != SDL_CONTROLLER_AXIS_INVALID && value >= -32768 && value <= 32767) {
      deflected[axis] = static_cast<Sint16>(value);
    }
  }
  for (int button = 0; button <= SDL_CONTROLLER_BUTTON_DPAD_RIGHT; ++button) {
    const char* name = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
    SDL_JoystickSetVirtualButton(pad, button, name != nullptr && held.count(name) ? 1 : 0);
  }
  for (int axis = 0; axis < SDL_CONTROLLER_AXIS_MAX; ++axis) {
    const bool trigger = axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
    const auto found = deflected.find(axis);
    SDL_JoystickSetVirtualAxis(pad, axis, found != deflected.end() ? found->second : trigger ? -32768 : 0);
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

// Test helper loaded into the real program (LD_PRELOAD): a game pad plugged in
// as SDL reports one. When the program starts SDL's game-controller subsystem,
// one SDL virtual game controller is attached; before each controller update
// the program asks SDL for, its buttons are set from the file that
// QUENMARK_TEST_PAD_FILE names: the SDL names of the held buttons ("back",
// "start", "a", "dpdown", ...) and the deflected axes as name=value with SDL's
// axis names and range ("leftx=-32768", "lefty=3276"; the others at rest),
// separated by blanks. The rumble the program asks of the pad is appended, one
// "low high" line a request, to the file QUENMARK_TEST_PAD_RUMBLE_FILE names.
// After each update on the thread that started the subsystem first (the
// menus'; the title's input reads the pad on a thread of its own), the file's
// name with ".seen" says how many such updates in a row have applied the same
// text: the count, a blank and the text (written whole, by a rename), so that
// a test holds a button until the menus have read it rather than for a fixed
// time.
// The program reads the pad through its own device inventory, as it reads a
// real one.
#include <SDL.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

SDL_Joystick* pad = nullptr;
std::thread::id first_thread;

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

// Counts the updates that applied `text` one after another.
void NoteApplied(const std::string& text) {
  static std::string last;
  static unsigned long count = 0;
  if (text != last) {
    last = text;
    count = 0;
  }
  ++count;
  const std::string seen = std::string(std::getenv("QUENMARK_TEST_PAD_FILE")) + ".seen";
  const std::string work = seen + ".work";
  {
    std::ofstream out(work, std::ios::trunc);
    out << count << ' ' << text << '\n';
    if (!out) return;
  }
  std::rename(work.c_str(), seen.c_str());
}

void ApplyHeldButtons() {
  if (!pad) return;
  std::set<std::string> held;
  std::map<int, Sint16> deflected;
  std::ifstream file(std::getenv("QUENMARK_TEST_PAD_FILE"));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::istringstream in(text);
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
  if (std::this_thread::get_id() == first_thread) NoteApplied(text);
}

}  // namespace

extern "C" int SDL_InitSubSystem(Uint32 flags) {
  static const auto next = Next<int (*)(Uint32)>("SDL_InitSubSystem");
  const int result = next(flags);
  if (result == 0 && (flags & SDL_INIT_GAMECONTROLLER) != 0) {
    if (!pad) first_thread = std::this_thread::get_id();
    Attach();
  }
  return result;
}

extern "C" void SDL_GameControllerUpdate(void) {
  static const auto next = Next<void (*)(void)>("SDL_GameControllerUpdate");
  ApplyHeldButtons();
  next();
}

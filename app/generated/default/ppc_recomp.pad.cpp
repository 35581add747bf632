// Translated routine of the title's pad reading (stand-in output of the
// recompiler) for QUENMARK_STANDIN_SCENE=pad: once a frame the title asks the
// input system for player 1's capabilities, state and every queued keystroke,
// into records of its own data section, as its XInput calls do. The left stick
// points the badge (its deflection is the badge's offset, so a replay that
// reaches each recorded state gives each recorded position), A changes the
// badge's colour on its press, and B asks for rumble while it is held.
//
// One log line a frame says what the title saw:
//   Title pad: frame F state S packet P buttons BBBB stick X Y badge DX DY
//   colour C caps S BBBB FLAGS keys VK/FLAGS,... rumble S
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <vantor/input/input_system.h>
#include <vantor/logging.h>
#include <vantor/runtime.h>

#include "gpu/host/graphics_system.h"
#include "pad_scene.h"
#include "ppc_recomp_shared.h"

namespace pad_scene {
namespace {

using vantor::input::X_INPUT_CAPABILITIES;
using vantor::input::X_INPUT_KEYSTROKE;
using vantor::input::X_INPUT_STATE;
using vantor::input::X_INPUT_VIBRATION;

// The title's input records in its data section.
constexpr uint32_t kStateRecord = PPC_DATA_BASE + 0x1200;     // XINPUT_STATE, 16 bytes
constexpr uint32_t kCapsRecord = PPC_DATA_BASE + 0x1220;      // XINPUT_CAPABILITIES, 20 bytes
constexpr uint32_t kKeystrokeRecord = PPC_DATA_BASE + 0x1240;  // XINPUT_KEYSTROKE, 8 bytes
constexpr uint32_t kVibrationRecord = PPC_DATA_BASE + 0x1250;  // XINPUT_VIBRATION, 4 bytes
constexpr uint32_t kGamepadFlag = 1;                           // XINPUT_FLAG_GAMEPAD
// A title reads its keystroke queue empty each frame, but never forever.
constexpr int kKeystrokesPerFrame = 32;

// How far the badge travels at full deflection, in pixels of the 1280 x 720 frame.
constexpr double kReachX = 400.0, kReachY = 200.0;
constexpr std::array<std::array<float, 4>, 4> kColours = {
    {{1.0f, 1.0f, 0.5f, 1.0f}, {1.0f, 0.25f, 0.25f, 1.0f}, {0.25f, 1.0f, 0.25f, 1.0f}, {0.25f, 0.25f, 1.0f, 1.0f}}};

struct Badge {
  int dx = 0, dy = 0;
  uint32_t colour = 0;
  uint16_t buttons = 0;  // the buttons of the last state read, for the presses
  uint32_t frame = 0;
};
Badge badge;

template <typename Record>
Record* At(uint8_t* base, uint32_t address) {
  return reinterpret_cast<Record*>(base + address);
}

vantor::system::IInputSystem* Input() {
  vantor::Runtime* runtime = ::gpu::host::InstalledRuntime();
  return runtime != nullptr ? runtime->input_system() : nullptr;
}

}  // namespace

bool Active() {
  static const bool active = [] {
    const char* scene = std::getenv("QUENMARK_STANDIN_SCENE");
    return scene != nullptr && std::string_view(scene) == "pad";
  }();
  return active;
}

void Frame(uint8_t* base) {
  vantor::system::IInputSystem* input = Input();
  auto log = vantor::GetLogger();
  if (input == nullptr) {
    if (log && badge.frame == 0) log->error("Title pad: the runtime has no input system");
    ++badge.frame;
    return;
  }
  auto* caps = At<X_INPUT_CAPABILITIES>(base, kCapsRecord);
  auto* state = At<X_INPUT_STATE>(base, kStateRecord);
  auto* keystroke = At<X_INPUT_KEYSTROKE>(base, kKeystrokeRecord);
  *caps = X_INPUT_CAPABILITIES{};
  *state = X_INPUT_STATE{};
  const uint32_t caps_status = input->GetCapabilities(0, kGamepadFlag, caps);
  const uint32_t state_status = input->GetState(0, state);

  std::string keys;
  for (int i = 0; i < kKeystrokesPerFrame; ++i) {
    *keystroke = X_INPUT_KEYSTROKE{};
    if (input->GetKeystroke(0, kGamepadFlag, keystroke) != vantor::input::kSuccess) break;
    if (!keys.empty()) keys += ',';
    keys += fmt::format("{:04X}/{:X}", static_cast<uint16_t>(keystroke->virtual_key),
                        static_cast<uint16_t>(keystroke->flags));
  }

  const bool read = state_status == vantor::input::kSuccess;
  const uint16_t buttons = read ? static_cast<uint16_t>(state->gamepad.buttons) : 0;
  const int16_t lx = read ? static_cast<int16_t>(state->gamepad.thumb_lx) : 0;
  const int16_t ly = read ? static_cast<int16_t>(state->gamepad.thumb_ly) : 0;
  badge.dx = static_cast<int>(std::lround(lx / 32767.0 * kReachX));
  badge.dy = static_cast<int>(std::lround(-ly / 32767.0 * kReachY));
  const auto pressed = static_cast<uint16_t>(buttons & ~badge.buttons);
  if (pressed & vantor::input::kButtonA) badge.colour = (badge.colour + 1) % kColours.size();

  std::string rumble = "-";
  if ((pressed | (badge.buttons & ~buttons)) & vantor::input::kButtonB) {
    auto* vibration = At<X_INPUT_VIBRATION>(base, kVibrationRecord);
    const bool held = (buttons & vantor::input::kButtonB) != 0;
    vibration->left_motor_speed = static_cast<uint16_t>(held ? 0xC000 : 0);
    vibration->right_motor_speed = static_cast<uint16_t>(held ? 0x4000 : 0);
    rumble = fmt::format("{} {}", held ? "on" : "off", input->SetState(0, vibration));
  }
  badge.buttons = buttons;

  if (log) {
    log->info("Title pad: frame {} state {} packet {} buttons {:04X} stick {} {} badge {} {} colour {} caps {} {:04X} "
              "{:04X} keys {} rumble {}",
              badge.frame, state_status, static_cast<uint32_t>(state->packet_number), buttons, lx, ly, badge.dx,
              badge.dy, badge.colour, caps_status, static_cast<uint16_t>(caps->gamepad.buttons),
              static_cast<uint16_t>(caps->flags), keys.empty() ? "-" : keys, rumble);
  }
  ++badge.frame;
}

std::array<float, 2> BadgeOffset() {
  return {static_cast<float>(badge.dx * 2.0 / 1280.0), static_cast<float>(-badge.dy * 2.0 / 720.0)};
}

std::array<uint32_t, 4> BadgeColour() {
  std::array<uint32_t, 4> bits{};
  for (size_t i = 0; i < 4; ++i) std::memcpy(&bits[i], &kColours[badge.colour][i], 4);
  return bits;
}

}  // namespace pad_scene

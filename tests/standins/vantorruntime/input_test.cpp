/*
 * Drives the input drivers, the input system, slot assignment and the keyboard-and-mouse code with
 * made-up devices and events, and checks what a guest would read back. The pad tests move a
 * virtual SDL joystick, then read it through a driver or through the whole system, where the first
 * user gets it. The keyboard tests hand key and mouse events straight to a window and read the
 * resulting pad state or camera motion. Profile, camera hook and settings are shared across the
 * process, so the tests put them back or wait for them to settle.
 */
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "vantor/cvar.h"
#include "vantor/input/drivers.h"
#include "vantor/input/input_system.h"
#include "vantor/input/mnk.h"
#include "vantor/logging.h"
#include "vantor/ui/window.h"
#include "vantor/ui/windowed_app_context.h"
#include "mappings_files.h"
#include "xvfb_display.h"

namespace vantor::input {
namespace {

// What OnRumble last received and how often it ran. The fields are atomic, so the callback may
// write them from another thread than the one that reads them.
struct RumbleLog {
  std::atomic<int> calls{0};
  std::atomic<uint16_t> low{0};
  std::atomic<uint16_t> high{0};
};

// SDL calls this with the userdata given in the device description. The speeds are stored before
// the count goes up, so a reader that sees the new count also sees speeds at least that recent.
// Returning 0 tells SDL that the rumble succeeded.
int OnRumble(void* userdata, Uint16 low, Uint16 high) {
  auto* log = static_cast<RumbleLog*>(userdata);
  log->low = low;
  log->high = high;
  ++log->calls;
  return 0;
}

// A virtual SDL game controller the test moves by hand.
class VirtualPadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before SDL starts, so that the video part, if it comes up, needs no display.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = "Test Pad";
    // SDL keeps this pointer for as long as the device is attached. TearDown detaches the device
    // while the fixture, and so rumble_, still exists.
    desc.userdata = &rumble_;
    desc.Rumble = OnRumble;
    device_index_ = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(device_index_, 0) << SDL_GetError();
    // The calls that move virtual buttons and axes take an open joystick, not a device index.
    joystick_ = SDL_JoystickOpen(device_index_);
    ASSERT_NE(joystick_, nullptr);
    // The driver is set up only after the pad is attached, so the pad is already present when it
    // starts.
    ASSERT_EQ(driver_.Setup(), kSuccess);
  }
  void TearDown() override {
    // TearDown also runs when an assertion stopped SetUp halfway, so each step checks that there
    // is something to undo. The handle is closed before its device is detached.
    if (joystick_) SDL_JoystickClose(joystick_);
    if (device_index_ >= 0) SDL_JoystickDetachVirtual(device_index_);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }

  RumbleLog rumble_;
  // Stays negative until the pad is attached, which is how TearDown knows whether to detach it.
  int device_index_ = -1;
  SDL_Joystick* joystick_ = nullptr;
  sdl::SDLInputDriver driver_{nullptr, 0};
};

TEST_F(VirtualPadTest, IsListedWithAStableIdAndReportsTheStatesWrittenToIt) {
  std::vector<DeviceInfo> first;
  driver_.ListDevices(first);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "Test Pad");
  EXPECT_EQ(first[0].kind, static_cast<uint32_t>(DeviceKind::kGamepad));
  EXPECT_EQ(first[0].id, DeviceIdForKey(first[0].key));
  // A result of 0 from rfind with start position 0 means that the key begins with this text.
  EXPECT_EQ(first[0].key.rfind("sdl:", 0), 0u);
  if (first[0].transient) {
    // A transient key carries the session token, which ties it to this session.
    EXPECT_EQ(first[0].key.rfind("sdl:session:" + DeviceSessionToken() + ":", 0), 0u);
  }
  std::vector<DeviceInfo> second;
  driver_.ListDevices(second);
  ASSERT_EQ(second.size(), 1u);
  // Listing again must not renumber the device, since the id from the first list is used for all
  // the reads below.
  EXPECT_EQ(second[0].id, first[0].id);
  DeviceId id = first[0].id;

  X_INPUT_STATE idle{};
  ASSERT_EQ(driver_.ReadState(id, &idle), kSuccess);
  EXPECT_EQ(static_cast<uint16_t>(idle.gamepad.buttons), 0);
  // The baseline for the packet number, which must rise once the pad's state differs from this
  // idle read.
  uint32_t idle_packet = idle.packet_number;

  SDL_JoystickSetVirtualButton(joystick_, SDL_CONTROLLER_BUTTON_A, 1);
  SDL_JoystickSetVirtualButton(joystick_, SDL_CONTROLLER_BUTTON_DPAD_LEFT, 1);
  SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_LEFTX, -32768);
  SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_LEFTY, 16000);  // down on SDL, so negative here
  // Full up is -32768 on SDL. Negated it would be 32768, one more than a 16-bit signed value
  // holds, so 32767 is expected below.
  SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_RIGHTY, -32768);
  // SDL's full trigger travel of 32767 becomes 255, the top of the guest's 8-bit trigger.
  SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  X_INPUT_STATE pressed{};
  ASSERT_EQ(driver_.ReadState(id, &pressed), kSuccess);
  EXPECT_EQ(static_cast<uint16_t>(pressed.gamepad.buttons), kButtonA | kButtonDpadLeft);
  EXPECT_EQ(static_cast<int16_t>(pressed.gamepad.thumb_lx), -32768);
  EXPECT_EQ(static_cast<int16_t>(pressed.gamepad.thumb_ly), -16000);
  EXPECT_EQ(static_cast<int16_t>(pressed.gamepad.thumb_ry), 32767);
  EXPECT_EQ(pressed.gamepad.right_trigger, 255);
  EXPECT_EQ(pressed.gamepad.left_trigger, 0);
  EXPECT_GT(static_cast<uint32_t>(pressed.packet_number), idle_packet);
  // Guest records are big-endian in memory.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&pressed.gamepad.buttons);
  // A is 0x1000 and D-pad left 0x0004, together 0x1004, so the high byte 0x10 comes first in
  // memory.
  EXPECT_EQ(bytes[0], 0x10);
  EXPECT_EQ(bytes[1], 0x04);

  // Nothing moved since the last read, so the packet number must stay the same: it counts changes
  // of state, not reads.
  X_INPUT_STATE same{};
  ASSERT_EQ(driver_.ReadState(id, &same), kSuccess);
  EXPECT_EQ(static_cast<uint32_t>(same.packet_number), static_cast<uint32_t>(pressed.packet_number));

  // Two buttons are down, and the first keystroke handed out is the one for A.
  X_INPUT_KEYSTROKE key{};
  ASSERT_EQ(driver_.ReadKeystroke(id, 0, &key), kSuccess);
  EXPECT_EQ(static_cast<uint16_t>(key.virtual_key), 0x5800);  // VK_PAD_A
  EXPECT_EQ(static_cast<uint16_t>(key.flags), kKeystrokeKeyDown);

  // While the callback answers false, a read still succeeds but shows no buttons, although A and
  // D-pad left are still held on the virtual pad.
  driver_.set_active_callback([] { return false; });
  X_INPUT_STATE inactive{};
  ASSERT_EQ(driver_.ReadState(id, &inactive), kSuccess);
  EXPECT_EQ(static_cast<uint16_t>(inactive.gamepad.buttons), 0);

  // Only one device is listed, so the next id belongs to none.
  EXPECT_EQ(driver_.ReadState(id + 1, &inactive), kDeviceNotConnected);
}

TEST_F(VirtualPadTest, RumbleReachesTheDevice) {
  std::vector<DeviceInfo> devices;
  driver_.ListDevices(devices);
  ASSERT_EQ(devices.size(), 1u);
  X_INPUT_CAPABILITIES caps{};
  ASSERT_EQ(driver_.ReadCapabilities(devices[0].id, 0, &caps), kSuccess);
  EXPECT_EQ(caps.type, 1);
  EXPECT_NE(static_cast<uint16_t>(caps.gamepad.buttons) & kButtonA, 0);
  X_INPUT_VIBRATION vibration{};
  vibration.left_motor_speed = 40000;
  vibration.right_motor_speed = 1234;
  ASSERT_EQ(driver_.WriteVibration(devices[0].id, &vibration), kSuccess);
  // The number of calls is left open, at least one, because only the speeds that arrive last
  // matter.
  EXPECT_GE(rumble_.calls.load(), 1);
  // The left motor drives SDL's low-frequency value and the right motor the high-frequency one,
  // both passed on unscaled.
  EXPECT_EQ(rumble_.low.load(), 40000);
  EXPECT_EQ(rumble_.high.load(), 1234);
}

// The system brings its own drivers, so driver_ plays no part in these reads. Only the virtual pad
// and its rumble log are shared with the fixture.
TEST_F(VirtualPadTest, TheDefaultSystemServesThePadToTheFirstUser) {
  auto system = CreateDefaultInputSystem(false);
  ASSERT_EQ(system->Setup(), kSuccess);
  auto devices = system->devices();
  ASSERT_GE(devices.size(), 2u);  // the pad and the keyboard
  SDL_JoystickSetVirtualButton(joystick_, SDL_CONTROLLER_BUTTON_B, 1);
  X_INPUT_STATE state{};
  ASSERT_EQ(system->GetState(0, &state), kSuccess);
  EXPECT_NE(static_cast<uint16_t>(state.gamepad.buttons) & kButtonB, 0);
  // Two devices are present, but the keyboard shares user 0 with the pad, so user 1 has none.
  // Index 4 gets the same answer.
  EXPECT_EQ(system->GetState(1, &state), kDeviceNotConnected);
  EXPECT_EQ(system->GetState(4, &state), kDeviceNotConnected);

  system->SetActiveCallback([] { return false; });
  ASSERT_EQ(system->GetState(0, &state), kSuccess);
  EXPECT_EQ(static_cast<uint16_t>(state.gamepad.buttons), 0);
  X_INPUT_KEYSTROKE key{};
  // B was pressed and no keystroke has been read yet, but an inactive system hands out none.
  EXPECT_EQ(system->GetKeystroke(0, 0, &key), kEmpty);
  system->SetActiveCallback({});

  X_INPUT_VIBRATION vibration{};
  vibration.left_motor_speed = 100;
  EXPECT_EQ(system->SetState(0, &vibration), kSuccess);
  EXPECT_EQ(rumble_.low.load(), 100);
}

// The texts logged on the "input" category while it lives.
class InputLog {
 public:
  // The sink is added on construction and removed on destruction, so it collects only while this
  // object lives. Copying is ruled out because the first copy destroyed would remove the sink that
  // the other still counts on.
  InputLog() : sink_(std::make_shared<Sink>()) { AddSink(sink_); }
  ~InputLog() { RemoveSink(sink_); }
  InputLog(const InputLog&) = delete;
  InputLog& operator=(const InputLog&) = delete;
  size_t Count(const std::string& needle) const {
    std::lock_guard lock(sink_->lines_mutex);
    size_t count = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    for (const std::string& line : sink_->lines) count += line.find(needle) != std::string::npos ? 1 : 0;
    return count;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // The base class locks its own mutex around sink_it_, but Count reads the lines from outside,
    // so both sides take this one.
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      if (message.logger_name != "input") return;
      std::lock_guard lock(lines_mutex);
      // The payload is a view that is valid only during the call, so the text is copied.
      lines.emplace_back(message.payload.begin(), message.payload.end());
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

// The controller mappings the setting names come only from a regular file (links
// followed) of at most 4 MiB, read without blocking; anything else there is named in a
// warning, adds nothing and holds the driver's set-up up not at all.
TEST(SdlMappings, ComeOnlyFromARegularFileOfAtMostFourMebibytes) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  test::MappingsFiles files;
  InputLog log;
  const std::string warning = "No controller mappings added from hid_mappings_file " + files.file().string() + ": ";
  for (std::size_t i = 0; i < files.Cases().size(); ++i) {
    const test::MappingsFiles::Case& c = files.Cases()[i];
    SCOPED_TRACE(c.name);
    const std::string guid = files.Arrange(i);
    ASSERT_FALSE(guid.empty());
    ASSERT_TRUE(cvar::SetFlagByName("hid_mappings_file", files.file().string()));
    // Earlier rounds may have logged the same warning, so each round compares against the count
    // taken just before its own set-up.
    const size_t warned = log.Count(warning);
    // A new driver each round, so that its Setup meets the file as arranged for this case.
    sdl::SDLInputDriver driver(nullptr, 0);
    ASSERT_EQ(driver.Setup(), kSuccess);
    EXPECT_EQ(test::MappingsFiles::Mapped(guid), c.added);
    EXPECT_EQ(log.Count(warning) - warned, c.added ? 0u : 1u);
  }
  // The setting belongs to the whole process and would otherwise carry this path into later tests.
  cvar::SetFlagByName("hid_mappings_file", "");
}

TEST(SlotAssignment, FillsEmptySlotsInListOrderAndKeepsTheKeyboardWithTheFirstUser) {
  SlotAssignment assignment;
  std::vector<DeviceInfo> devices(3);
  // Devices 10 and 30 keep the default kind and take slots 0 and 1. The keyboard, 20, stands
  // between them but uses up no slot: it joins user 0.
  devices[0].id = 10;
  devices[1].id = 20;
  devices[1].kind = static_cast<uint32_t>(DeviceKind::kKeyboardMouse);
  devices[2].id = 30;
  assignment.OnDevicesChanged(devices);
  std::vector<DeviceId> out;
  assignment.DevicesForUser(0, out);
  EXPECT_EQ(out, (std::vector<DeviceId>{10, 20}));
  assignment.DevicesForUser(1, out);
  EXPECT_EQ(out, (std::vector<DeviceId>{30}));
  // Device 30 must stay with user 1 instead of moving up into the slot that 10 left, so a player
  // keeps their number when another pad goes.
  devices.erase(devices.begin());  // the first pad goes away
  DeviceInfo excluded;
  excluded.id = 40;
  // Slot 0 has no pad now, yet the excluded device must not fill it.
  excluded.excluded = true;
  devices.push_back(excluded);
  assignment.OnDevicesChanged(devices);
  assignment.DevicesForUser(0, out);
  EXPECT_EQ(out, (std::vector<DeviceId>{20}));
  assignment.DevicesForUser(1, out);
  EXPECT_EQ(out, (std::vector<DeviceId>{30}));
  // The list still holds 30 from the call before, so an empty result shows that it is cleared even
  // for an index without a slot.
  assignment.DevicesForUser(5, out);
  EXPECT_TRUE(out.empty());
}

TEST(NopAndXinputDrivers, ReportNoDevices) {
  nop::NopInputDriver nop(nullptr, 1);
  xinput::XinputInputDriver xinput(nullptr, 0);
  EXPECT_EQ(nop.Setup(), kSuccess);
  // Set-up fails here, and listing devices afterwards must still work and add nothing.
  EXPECT_NE(xinput.Setup(), kSuccess);
  std::vector<DeviceInfo> out;
  nop.ListDevices(out);
  xinput.ListDevices(out);
  EXPECT_TRUE(out.empty());
  X_INPUT_STATE state{};
  EXPECT_EQ(nop.ReadState(1, &state), kDeviceNotConnected);
}

// Keys reach the keyboard-and-mouse driver only when no window listener
// consumed them.
class MnkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each step needs the one before: the context needs a display, and the window needs the
    // context.
    ASSERT_TRUE(xvfb_.ok());
    ASSERT_TRUE(context_.Initialize());
    window_ = ui::Window::Create(context_, "mnk", 320, 200);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    // The profile is set for the whole process, so it is dropped here to keep it from the next
    // test.
    mnk::SetProfile(nullptr);
    window_.reset();
  }
  // Calls the window's handlers directly, so the key has taken effect when this returns and Read
  // may follow at once. No caller passes ctrl, so a key combination is recognised from the
  // kControl events alone.
  void Key(ui::VirtualKey key, bool down, bool ctrl = false) {
    ui::KeyEvent e(window_.get(), key, 1, !down, false, ctrl, false, false);
    if (down) {
      window_->OnKeyDown(e);
    } else {
      window_->OnKeyUp(e);
    }
  }
  X_INPUT_GAMEPAD Read() {
    X_INPUT_STATE state{};
    // An ASSERT would need a function that returns nothing, so a failed read is recorded and the
    // state is returned as it stands.
    EXPECT_EQ(driver_.ReadState(mnk::MnkInputDriver::kDeviceId, &state), kSuccess);
    return state.gamepad;
  }

  // Members are destroyed in reverse order, so the driver, the window and the context are gone
  // before the display closes.
  test::XvfbDisplay xvfb_;
  ui::SDLWindowedAppContext context_;
  std::unique_ptr<ui::Window> window_;
  mnk::MnkInputDriver driver_{nullptr, 0};
};

TEST_F(MnkTest, TheProfilesKeyListsMakeThePad) {
  std::vector<DeviceInfo> devices;
  driver_.ListDevices(devices);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].key, "keyboard");

  Key(ui::VirtualKey::kSpace, true);
  Key(ui::VirtualKey(0x57), true);  // W: left stick up
  X_INPUT_GAMEPAD gp = Read();
  EXPECT_EQ(static_cast<uint16_t>(gp.buttons), kButtonA);
  EXPECT_EQ(static_cast<int16_t>(gp.thumb_ly), 32767);
  Key(ui::VirtualKey::kSpace, false);
  Key(ui::VirtualKey(0x57), false);
  EXPECT_EQ(static_cast<uint16_t>(Read().buttons), 0);

  auto profile = std::make_shared<mnk::Profile>();
  profile->active = true;
  // The first entry of the list is the one that makes A, as the checks below show.
  profile->keys[0] = "Control+J";
  mnk::SetProfile(profile);
  Key(ui::VirtualKey(0x4A), true);
  EXPECT_EQ(static_cast<uint16_t>(Read().buttons), 0);  // Control is not held
  // J went down first and Control second, so the order of the two presses does not matter.
  Key(ui::VirtualKey::kControl, true);
  EXPECT_EQ(static_cast<uint16_t>(Read().buttons), kButtonA);
  Key(ui::VirtualKey::kControl, false);
  Key(ui::VirtualKey(0x4A), false);

  // The change goes into a copy, since the profile already handed over may still be in use.
  profile = std::make_shared<mnk::Profile>(*profile);
  profile->active = false;
  mnk::SetProfile(profile);
  Key(ui::VirtualKey::kControl, true);
  Key(ui::VirtualKey(0x4A), true);
  EXPECT_EQ(static_cast<uint16_t>(Read().buttons), 0);  // an inactive profile drives no pad
  Key(ui::VirtualKey::kControl, false);
  Key(ui::VirtualKey(0x4A), false);
}

TEST_F(MnkTest, ConsumedKeysDoNotReachTheGameAndTheCameraTakesMouseMotion) {
  struct Consumer : ui::WindowInputListener {
    void OnKeyDown(ui::KeyEvent& e) override { e.handled = true; }
  } consumer;
  // The listener lives on this function's stack, so it has to be removed before the test ends.
  window_->AddInputListener(&consumer, 10);
  Key(ui::VirtualKey::kSpace, true);
  EXPECT_EQ(static_cast<uint16_t>(Read().buttons), 0);
  window_->RemoveInputListener(&consumer);
  Key(ui::VirtualKey::kSpace, false);

  float dx = 0, dy = 0;
  // The hook counts as running for a moment after its last pass: an earlier
  // test in this process may have noted it just now.
  while (mnk::MouseCameraHookActive()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Empties whatever motion earlier tests left, so the sums below start from zero.
  mnk::TakeMouseCameraDelta(dx, dy);
  ui::MouseEvent move(window_.get(), ui::MouseButton::kNone, 10, 10);
  move.relative_x = 5.0f;
  move.relative_y = -3.0f;
  window_->OnMouseMove(move);  // before the camera hook runs: not kept for it
  mnk::NoteMouseCameraHook();
  mnk::TakeMouseCameraDelta(dx, dy);
  EXPECT_FLOAT_EQ(dx, 0.0f);
  // Two moves of (5, -3) while the hook counts as running add up to (10, -6).
  window_->OnMouseMove(move);
  window_->OnMouseMove(move);
  mnk::NoteMouseCameraHook();
  mnk::TakeMouseCameraDelta(dx, dy);
  EXPECT_FLOAT_EQ(dx, 10.0f);
  EXPECT_FLOAT_EQ(dy, -6.0f);
  // Taking the motion also clears it, so a second take right after finds nothing.
  mnk::TakeMouseCameraDelta(dx, dy);
  EXPECT_FLOAT_EQ(dx, 0.0f);
  EXPECT_DOUBLE_EQ(mnk::MouseCameraSensitivity(), 1.0);
}

}  // namespace
}  // namespace vantor::input

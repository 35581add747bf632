/*
 * Runs the remapping Driver on top of a FakeDriver, and checks the device assignment and the Apply
 * step that work from the same published Config. A typical test publishes a Config, lists the
 * devices, sets raw values on the fake pad and compares what the Driver returns or passes down.
 * The published Config is global, so the fixture publishes the default one before and after each
 * of its tests. Time comes from a counter the tests advance themselves, which makes key repeat
 * exact.
 */
#include "controls/driver.h"

#include <gtest/gtest.h>

#include "controls/apply.h"
#include "controls/shared_flags.h"
#include "fake_driver.h"
#include "vantor/cvar.h"
#include "vantor/input/mnk.h"

#include <cmath>

namespace quenmark::controls {
namespace {

using quenmark::testing::FakeDriver;
using vantor::input::X_INPUT_CAPABILITIES;
using vantor::input::X_INPUT_KEYSTROKE;
using vantor::input::X_INPUT_STATE;
using vantor::input::X_INPUT_VIBRATION;

constexpr vantor::input::DeviceId kPad = 10, kPad2 = 11, kKeyboard = 20;

// Builds a Driver around a fake with one pad and one keyboard. MenuOwnsInput is a global like the
// published Config, so SetUp clears it in case an earlier test left it set.
class ControlsDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Publish(Config()));
    MenuOwnsInput = false;
    auto fake = std::make_unique<FakeDriver>();
    // The raw pointer is taken before the move because the Driver owns the fake from then on. It
    // stays usable for as long as driver_ lives.
    fake_ = fake.get();
    fake_->Add(kPad, "sdl:serial:pad");
    fake_->Add(kKeyboard, "keyboard");
    // The clock is a lambda reading now_, so adding to now_ is all it takes to let time pass for
    // the Driver.
    driver_ = std::make_unique<Driver>(std::move(fake), [this] { return now_; });
  }
  void TearDown() override { Publish(Config()); }

  // Version 1 with player 0 on the pad and player 1 on the keyboard.
  Config Players() {
    Config c;
    c.version = 1;
    c.players[0].device = "sdl:serial:pad";
    c.players[1].device = "keyboard";
    return c;
  }
  // Reads and writes name a device by id, while a Config selects it by key. The listing is where
  // the two meet, so tests call this before they read a pad.
  void List() {
    std::vector<vantor::input::DeviceInfo> out;
    driver_->ListDevices(out);
  }
  X_INPUT_STATE Read(vantor::input::DeviceId id = kPad) {
    X_INPUT_STATE s{};
    EXPECT_EQ(driver_->ReadState(id, &s), 0u);
    return s;
  }
  // Every keystroke this read gives, as (virtual key, flags).
  std::vector<std::pair<uint16_t, uint16_t>> Keys() {
    // Reads until the status is no longer 0, so one call drains whatever is due at the current
    // now_. A second call at the same time should find nothing.
    std::vector<std::pair<uint16_t, uint16_t>> keys;
    X_INPUT_KEYSTROKE k{};
    while (driver_->ReadKeystroke(kPad, 0, &k) == 0) keys.emplace_back(k.virtual_key, k.flags);
    return keys;
  }

  // Borrowed from driver_, which owns the object.
  FakeDriver* fake_ = nullptr;
  std::unique_ptr<Driver> driver_;
  int64_t now_ = 1'000'000'000;
};

// From version 1 on, a device no player selected answers 1167, the Windows code for a device that
// is not connected, although the fake underneath would succeed. The vibration list must stay empty
// too, since a refused write may not reach the motors.
TEST_F(ControlsDriver, UnservedDevicesAreNotConnectedFromVersionOne) {
  Config c;
  c.version = 1;
  c.players[0].device = "keyboard";
  ASSERT_TRUE(Publish(c));
  List();
  X_INPUT_STATE s{};
  X_INPUT_CAPABILITIES caps{};
  X_INPUT_VIBRATION v{};
  EXPECT_EQ(driver_->ReadState(kPad, &s), 1167u);
  EXPECT_EQ(driver_->ReadCapabilities(kPad, 0, &caps), 1167u);
  EXPECT_EQ(driver_->WriteVibration(kPad, &v), 1167u);
  EXPECT_TRUE(fake_->pads[kPad].vibrations.empty());
  EXPECT_EQ(driver_->ReadState(99, &s), 1167u) << "the wrapped driver's status";

  // Version 0: passed through unremapped, with the decorator's own packets.
  ASSERT_TRUE(Publish(Config()));
  fake_->pads[kPad].gamepad.buttons = 0x1000;
  fake_->pads[kPad].gamepad.thumb_lx = 100;
  // The fake raises its own packet number on each read, so passing it on would make an idle pad
  // look busy. The Driver counts changes instead: the first good read gives 1, and a second read
  // of the same pad still gives 1.
  X_INPUT_STATE a = Read();
  EXPECT_EQ(uint16_t(a.gamepad.buttons), 0x1000);
  EXPECT_EQ(int16_t(a.gamepad.thumb_lx), 100);
  EXPECT_EQ(uint32_t(a.packet_number), 1u) << "the decorator's count, not the device's";
  EXPECT_EQ(uint32_t(Read().packet_number), 1u) << "unchanged pad, unchanged packet";
  v.left_motor_speed = 1000;
  EXPECT_EQ(driver_->WriteVibration(kPad, &v), 0u);
  EXPECT_EQ(uint16_t(fake_->pads[kPad].vibrations.back().left_motor_speed), 1000);
  EXPECT_EQ(driver_->ReadCapabilities(kPad, 0, &caps), 0u);
  EXPECT_EQ(uint16_t(caps.gamepad.buttons), 0xF3FF) << "as the device filled it";
}

// With deadzones off, the default bindings must be an exact identity. Values pass through a
// floating-point reading and back, so the extremes and their neighbours are tried to expose any
// rounding or clamping error.
TEST_F(ControlsDriver, DefaultTableWithoutDeadzonesKeepsEveryValue) {
  Config c = Players();
  c.players[0].deadzones = false;
  ASSERT_TRUE(Publish(c));
  List();
  const int16_t sticks[] = {-32768, -32767, -16384, -1, 0, 1, 12345, 32766, 32767};
  const uint8_t triggers[] = {0, 1, 31, 128, 254, 255};
  for (int16_t v : sticks) {
    auto& pad = fake_->pads[kPad].gamepad;
    pad.thumb_lx = v;
    // The Y axis runs opposite to X so that mixed signs are covered. Limiting v to -32767 first
    // matters: negating -32768 gives 32768, which does not fit int16_t, while -32767 becomes
    // 32767.
    pad.thumb_ly = static_cast<int16_t>(-std::max<int>(v, -32767));
    pad.thumb_rx = v;
    pad.thumb_ry = v;
    X_INPUT_STATE s = Read();
    EXPECT_EQ(int16_t(s.gamepad.thumb_lx), v);
    EXPECT_EQ(int16_t(s.gamepad.thumb_ly), int16_t(pad.thumb_ly));
    EXPECT_EQ(int16_t(s.gamepad.thumb_rx), v);
    EXPECT_EQ(int16_t(s.gamepad.thumb_ry), v);
  }
  for (uint8_t t : triggers) {
    fake_->pads[kPad].gamepad.left_trigger = t;
    fake_->pads[kPad].gamepad.right_trigger = t;
    X_INPUT_STATE s = Read();
    EXPECT_EQ(s.gamepad.left_trigger, t);
    EXPECT_EQ(s.gamepad.right_trigger, t);
  }
  // Each bit is set except 0x0800, so the guide bit 0x0400 is among those that must come through
  // although no binding covers it.
  fake_->pads[kPad].gamepad.buttons = 0xF7FF;  // everything but guide
  EXPECT_EQ(uint16_t(Read().gamepad.buttons), 0xF7FF) << "0x0800 is no binding; guide passes unchanged";
}

TEST_F(ControlsDriver, RemappedBindingsAndDeadzones) {
  Config c = Players();
  // After the swap, binding B is fed by button 0x1000 and binding A by 0x2000. The right trigger
  // below also uses 0x1000, so one physical button drives two outputs at once.
  std::swap(c.players[0].pad[kBindA], c.players[0].pad[kBindB]);
  // A pad source is a kind, a code and a sign. Kind 1 takes a button mask as its code and kind 2
  // an axis index, where 3 is the right stick's Y axis.
  c.players[0].pad[kBindLeftStickUp] = {2, 3, 1};    // right stick up drives left stick up
  c.players[0].pad[kBindRightTrigger] = {1, 0x1000, 1};  // button A pulls the right trigger
  ASSERT_TRUE(Publish(c));
  List();
  auto& pad = fake_->pads[kPad].gamepad;
  pad.buttons = 0x1000 | 0x0400;
  pad.thumb_ry = 32767;
  X_INPUT_STATE s = Read();
  EXPECT_EQ(uint16_t(s.gamepad.buttons), 0x2000 | 0x0400) << "A reads as B; guide passes";
  EXPECT_EQ(int16_t(s.gamepad.thumb_ly), 32767);
  EXPECT_EQ(s.gamepad.right_trigger, 255);

  // Deadzones: 0.1 of the travel inside the 0.15 stick deadzone reads as rest;
  // full travel stays full.
  pad = {};
  // 3277 / 32767 is just over 0.1, which lies inside the 0.15 stick deadzone.
  pad.thumb_lx = 3277;
  pad.left_trigger = 12;  // 0.047, inside the 0.05 trigger deadzone
  s = Read();
  EXPECT_EQ(int16_t(s.gamepad.thumb_lx), 0);
  EXPECT_EQ(s.gamepad.left_trigger, 0);
  pad.thumb_lx = -32768;
  pad.left_trigger = 255;
  s = Read();
  EXPECT_EQ(int16_t(s.gamepad.thumb_lx), -32768);
  EXPECT_EQ(s.gamepad.left_trigger, 255);
}

// The deadzone works on the length of the stick vector, not on each axis. For (0.3, 0.4) the
// length 0.5 shrinks to 0.35 / 0.85, about 0.41, and the ratio of the axes stays 0.75. Scaling the
// axes separately would give about 0.18 and 0.29, a ratio of 0.6, and so bend the direction.
TEST_F(ControlsDriver, MapPadStateScalesStickVectors) {
  Player p;
  Reading raw;
  raw.axes = {0.6, 0.8, 0, 0, 0, 0};  // magnitude 1
  Reading out = MapPadState(raw, p);
  EXPECT_NEAR(out.axes[0], 0.6, 1e-12);
  EXPECT_NEAR(out.axes[1], 0.8, 1e-12);
  raw.axes = {0.3, 0.4, 0, 0, 0, 0};  // magnitude 0.5 -> (0.5 - 0.15) / 0.85
  out = MapPadState(raw, p);
  EXPECT_NEAR(std::hypot(out.axes[0], out.axes[1]), 0.35 / 0.85, 1e-12);
  EXPECT_NEAR(out.axes[0] / out.axes[1], 0.75, 1e-12);
}

// The flags are those of XInput: 1 is key down, 2 is key up and 4 marks a repeat, so a repeat
// reads as 5. The first repeat is due 400,000,000 clock units after the press and the next ones
// 100,000,000 apart. The steps at 399,000,000 and 50,000,000 check that nothing comes early.
TEST_F(ControlsDriver, KeystrokesRepeatAndRelease) {
  ASSERT_TRUE(Publish(Players()));
  List();
  auto& pad = fake_->pads[kPad].gamepad;
  pad.buttons = 0x1000;
  EXPECT_EQ(Keys(), (std::vector<std::pair<uint16_t, uint16_t>>{{0x5800, 1}}));
  now_ += 399'000'000;
  EXPECT_TRUE(Keys().empty());
  now_ += 1'000'000;
  EXPECT_EQ(Keys(), (std::vector<std::pair<uint16_t, uint16_t>>{{0x5800, 5}}));
  now_ += 50'000'000;
  EXPECT_TRUE(Keys().empty());
  now_ += 50'000'000;
  EXPECT_EQ(Keys(), (std::vector<std::pair<uint16_t, uint16_t>>{{0x5800, 5}}));
  pad.buttons = 0;
  EXPECT_EQ(Keys(), (std::vector<std::pair<uint16_t, uint16_t>>{{0x5800, 2}}));

  // A and B together: A first, B (the higher bit) repeats.
  pad.buttons = 0x3000;
  EXPECT_EQ(Keys(), (std::vector<std::pair<uint16_t, uint16_t>>{{0x5800, 1}, {0x5801, 1}}));
  // One key repeats at a time, so although A is still held only B comes again.
  now_ += 400'000'000;
  EXPECT_EQ(Keys(), (std::vector<std::pair<uint16_t, uint16_t>>{{0x5801, 5}}));
  pad.buttons = 0x1000;  // B released: no repeat for A until it is pressed anew
  EXPECT_EQ(Keys(), (std::vector<std::pair<uint16_t, uint16_t>>{{0x5801, 2}}));
  now_ += 500'000'000;
  EXPECT_TRUE(Keys().empty());
}

// A diagonal counts as one key of its own and not as two directions. Each case expects one key
// down and, once the stick is centred, one key up with the same code.
TEST_F(ControlsDriver, StickDirectionsGiveOneKeyEach) {
  ASSERT_TRUE(Publish(Players()));
  List();
  auto& pad = fake_->pads[kPad].gamepad;
  struct Case {
    double x, y;
    uint16_t vk;
  };
  // Deadzones scale the reading, so the raw deflections are chosen so that the
  // remapped stick lands on the given side of 0.6.
  const Case cases[] = {{0.7, 0.7, 0x5825}, {0.45, 0.75, 0x5820}, {-0.75, -0.75, 0x5827}, {0.9, 0, 0x5822}};
  for (const Case& c : cases) {
    // For (0.45, 0.75) the length 0.875 is rescaled to about 0.853, which gives roughly (0.44,
    // 0.73). Only Y passes 0.6, so the result is plain up, 0x5820. For (0.7, 0.7) both axes stay
    // near 0.699 and give the up-right key, 0x5825.
    pad.thumb_lx = static_cast<int16_t>(c.x * 32767);
    pad.thumb_ly = static_cast<int16_t>(c.y * 32767);
    auto keys = Keys();
    ASSERT_EQ(keys.size(), 1u) << c.x << "," << c.y;
    EXPECT_EQ(keys[0], (std::pair<uint16_t, uint16_t>{c.vk, 1}));
    pad.thumb_lx = 0;
    pad.thumb_ly = 0;
    EXPECT_EQ(Keys(), (std::vector<std::pair<uint16_t, uint16_t>>{{c.vk, 2}}));
  }
  // PressedMask takes the gamepad as it is, without deadzones. The stick keys start at bit 14 in
  // the order of their codes, so up-right, five after up, is bit 19. With X lowered to 0.5 only up
  // remains, which is bit 14.
  X_INPUT_STATE s{};
  s.gamepad.thumb_lx = static_cast<int16_t>(0.7 * 32767);
  s.gamepad.thumb_ly = static_cast<int16_t>(0.7 * 32767);
  EXPECT_EQ(PressedMask(s.gamepad), 1u << 19);
  s.gamepad.thumb_lx = static_cast<int16_t>(0.5 * 32767);
  EXPECT_EQ(PressedMask(s.gamepad), 1u << 14);
}

TEST_F(ControlsDriver, ProfileEditReportsHeldKeysAgain) {
  ASSERT_TRUE(Publish(Players()));
  List();
  fake_->pads[kPad].gamepad.buttons = 0x1000;
  EXPECT_EQ(Keys().size(), 1u);
  const uint32_t packet = Read().packet_number;
  Config edited = Players();
  // The edited binding has nothing to do with the held button, so the mapped pad looks the same
  // before and after. The new profile alone must cause a second key down for A, with no key up
  // before it, and a higher packet number.
  edited.players[0].pad[kBindY] = {1, 0x0100, 1};
  ASSERT_TRUE(Publish(edited));
  EXPECT_EQ(Keys(), (std::vector<std::pair<uint16_t, uint16_t>>{{0x5800, 1}}));
  EXPECT_GT(uint32_t(Read().packet_number), packet);
}

TEST_F(ControlsDriver, RumbleIsScaledAndHeldBackWhileTheMenuOwnsInput) {
  Config c = Players();
  c.players[0].rumble_low = 0.5;
  c.players[0].rumble_high = 0.0;
  ASSERT_TRUE(Publish(c));
  List();
  X_INPUT_VIBRATION v{};
  v.left_motor_speed = 65535;
  v.right_motor_speed = 65535;
  EXPECT_EQ(driver_->WriteVibration(kPad, &v), 0u);
  ASSERT_EQ(fake_->pads[kPad].vibrations.size(), 1u);
  // The scaled speed is rounded, not cut off: 65535 * 0.5 is 32767.5, which becomes 32768.
  EXPECT_EQ(uint16_t(fake_->pads[kPad].vibrations[0].left_motor_speed), 32768);
  EXPECT_EQ(uint16_t(fake_->pads[kPad].vibrations[0].right_motor_speed), 0);
  EXPECT_EQ(uint16_t(v.left_motor_speed), 65535) << "the caller's request is not changed";
  MenuOwnsInput = true;
  // While the menu owns input, the write still reports success, so the caller sees no error, but
  // nothing reaches the device.
  EXPECT_EQ(driver_->WriteVibration(kPad, &v), 0u);
  EXPECT_EQ(fake_->pads[kPad].vibrations.size(), 1u);
  // Cleared here because TearDown resets only the published Config.
  MenuOwnsInput = false;
}

// Capabilities show what a player can produce through the bindings, not just what the device has.
// An output counts when at least one of its sources is usable, and a stick axis counts when one of
// its two directions is bound.
TEST_F(ControlsDriver, CapabilitiesFollowTheBindings) {
  Config c = Players();
  c.players[0].pad[kBindStart] = {};  // Start unbound: no navigation
  c.players[0].pad[kBindRightStickLeft] = {};
  c.players[0].pad[kBindRightStickRight] = {};
  Player& keys = c.players[1];
  // All key lists are emptied first, so the bits expected below come only from the bindings set
  // here.
  keys.mouse = false;
  keys.keys.fill("");
  keys.keys[kBindA] = "Space";
  // One usable entry is enough for B to count, so the unknown name in front of it must not spoil
  // the list.
  keys.keys[kBindB] = "NoSuchKey,Control+Shift+E";
  keys.keys[kBindX] = "MouseUp";  // mouse off: does not count
  keys.keys[kBindLeftTrigger] = "Q";
  keys.keys[kBindLeftStickUp] = "W";
  for (size_t b : {kBindDpadUp, kBindDpadDown, kBindDpadLeft, kBindDpadRight, kBindStart, kBindBack}) {
    keys.keys[b] = "F5";
  }
  ASSERT_TRUE(Publish(c));
  List();
  fake_->pads[kPad].caps.gamepad.buttons = 0xF3FF & ~0x2000;  // the pad has no B, and no guide
  X_INPUT_CAPABILITIES caps{};
  ASSERT_EQ(driver_->ReadCapabilities(kPad, 0, &caps), 0u);
  // B goes because the pad lacks its source and Start because it is unbound. The missing Start
  // also makes navigation incomplete, which sets flag 0x0010 next to the force feedback flag
  // 0x0001.
  EXPECT_EQ(uint16_t(caps.gamepad.buttons), 0xF3FF & ~0x2000 & ~0x0010);
  EXPECT_EQ(int16_t(caps.gamepad.thumb_rx), 0);
  EXPECT_EQ(int16_t(caps.gamepad.thumb_ry), 0x7FFF);
  EXPECT_EQ(uint16_t(caps.flags), 0x0001 | 0x0010);
  EXPECT_EQ(uint16_t(caps.vibration.left_motor_speed), 0xFFFF);

  // Guide has its own setting outside the player's bindings. It is emptied so that no guide bit
  // joins the mask below.
  vantor::cvar::SetFlagByName("keybind_guide", "");
  ASSERT_EQ(driver_->ReadCapabilities(kKeyboard, 0, &caps), 0u);
  EXPECT_EQ(uint16_t(caps.gamepad.buttons), 0x1000 | 0x2000 | 0x000F | 0x0010 | 0x0020);
  EXPECT_EQ(caps.gamepad.left_trigger, 0xFF);
  EXPECT_EQ(caps.gamepad.right_trigger, 0);
  EXPECT_EQ(int16_t(caps.gamepad.thumb_ly), 0x7FFF);
  EXPECT_EQ(int16_t(caps.gamepad.thumb_lx), 0);
  EXPECT_EQ(int16_t(caps.gamepad.thumb_ry), 0);
  EXPECT_EQ(uint16_t(caps.flags), 0u) << "navigation complete, no force feedback";
  EXPECT_EQ(uint16_t(caps.vibration.left_motor_speed), 0);

  // With the mouse on, "MouseUp" becomes a usable source and X, 0x4000, appears.
  c.players[1].mouse = true;
  ASSERT_TRUE(Publish(c));
  ASSERT_EQ(driver_->ReadCapabilities(kKeyboard, 0, &caps), 0u);
  EXPECT_EQ(uint16_t(caps.gamepad.buttons) & 0x4000, 0x4000);
}

// Devices are handed over once and the Config is published again afterwards, so an assignment has
// to consult the current Config on each query. Version 0 passes the decision to the runtime's own
// slot rules.
TEST(ControlsAssignment, FollowsTheSelections) {
  auto device = [](vantor::input::DeviceId id, std::string key, bool excluded = false) {
    vantor::input::DeviceInfo d;
    d.id = id;
    d.key = std::move(key);
    d.excluded = excluded;
    return d;
  };
  auto assignment = MakeAssignment();
  assignment->OnDevicesChanged({device(1, "xinput:slot:1"), device(2, "xinput:slot:0"), device(3, "keyboard"),
                                device(4, "twin"), device(5, "twin"), device(6, "aaa", true)});
  // Starts with a stale id to show that a query replaces the vector's content and does not append
  // to it.
  std::vector<vantor::input::DeviceId> out{99};

  Config c;
  c.version = 1;
  c.players[0].device = "auto";
  c.players[1].device = "twin";
  ASSERT_TRUE(Publish(c));
  // "aaa" sorts first but is excluded, and the twins share a key, so "auto" takes device 2. It
  // also gets the keyboard, because no player has claimed it by name.
  assignment->DevicesForUser(0, out);
  EXPECT_EQ(out, (std::vector<vantor::input::DeviceId>{2, 3})) << "slot 0 (smaller key) and the free keyboard";
  assignment->DevicesForUser(1, out);
  EXPECT_TRUE(out.empty()) << "a selection matching two devices gets none";
  assignment->DevicesForUser(2, out);
  EXPECT_TRUE(out.empty());
  out = {7};
  assignment->DevicesForUser(4, out);
  EXPECT_TRUE(out.empty());

  c.players[2].device = "keyboard";
  c.players[3].device = "xinput:slot:0";
  ASSERT_TRUE(Publish(c));
  // Slot 0 and the keyboard are now claimed by name, which leaves "auto" with device 1 alone.
  assignment->DevicesForUser(0, out);
  EXPECT_EQ(out, (std::vector<vantor::input::DeviceId>{1}));
  assignment->DevicesForUser(2, out);
  EXPECT_EQ(out, (std::vector<vantor::input::DeviceId>{3}));

  // Version 0: the runtime's slot assignment decides.
  ASSERT_TRUE(Publish(Config()));
  // A separate SlotAssignment fed the same list supplies the expected answers, so this part does
  // not spell out the slot rules.
  vantor::input::SlotAssignment slots;
  slots.OnDevicesChanged({device(1, "xinput:slot:1"), device(2, "xinput:slot:0"), device(3, "keyboard"),
                          device(4, "twin"), device(5, "twin"), device(6, "aaa", true)});
  std::vector<vantor::input::DeviceId> want;
  for (uint32_t user = 0; user < 4; ++user) {
    slots.DevicesForUser(user, want);
    assignment->DevicesForUser(user, out);
    EXPECT_EQ(out, want) << user;
  }
}

// Apply publishes the Config and also hands the runtime the profile of the player who has the
// keyboard. With player 0 naming it and player 3 on "auto", the explicit choice wins. Once player
// 0 lets go, "auto" falls through to the keyboard and brings its own mouse setting along.
TEST(ControlsApply, HandsTheKeyboardProfileToTheRuntime) {
  Config c;
  Apply(c);
  EXPECT_EQ(Current()->version, 0);

  c.version = 1;
  c.players[0].device = "keyboard";
  c.players[0].sensitivity = 2.5;
  c.players[0].keys[kBindA] = "G";
  c.players[3].device = "auto";
  c.players[3].mouse = false;
  Apply(c);
  auto profile = vantor::input::mnk::GetProfile();
  EXPECT_TRUE(profile->active);
  EXPECT_EQ(profile->player, 0);
  EXPECT_EQ(profile->sensitivity, 2.5);
  EXPECT_EQ(profile->keys[kBindA], "G");
  EXPECT_TRUE(profile->mouse);

  c.players[0].device = "";
  Apply(c);
  profile = vantor::input::mnk::GetProfile();
  EXPECT_TRUE(profile->active);
  EXPECT_EQ(profile->player, 3);
  EXPECT_FALSE(profile->mouse);

  c.players[3].device = "sdl:serial:x";
  Apply(c);
  EXPECT_FALSE(vantor::input::mnk::GetProfile()->active) << "nobody on the keyboard";

  Config bad = c;
  // A sensitivity of 0 makes the whole record invalid, so Apply must refuse it.
  bad.players[0].sensitivity = 0;
  Apply(bad);
  EXPECT_EQ(Current()->players[3].device, "sdl:serial:x") << "an invalid record changes nothing";
  EXPECT_FALSE(vantor::input::mnk::GetProfile()->active);
  // Puts the default back, since this test has no fixture to do so.
  Apply(Config());
}

}  // namespace
}  // namespace quenmark::controls

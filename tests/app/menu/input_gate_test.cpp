/*
 * Checks the layer that wraps an input driver and decides whether the game sees the pad or a
 * neutral one. The fixture keeps a raw pointer to the fake driver inside the gate, so a test
 * changes the pad or queues keys there and reads the result through the gate. The global
 * MenuOwnsInput flag starts the gating, and after it clears, the pad stays neutral until a state
 * read finds it released. NativeRendererOn has to be set before the gate is made.
 */
#include "menu/input_gate.h"

#include <gtest/gtest.h>

#include "../controls/fake_driver.h"
#include "controls/shared_flags.h"

namespace quenmark::menu {
namespace {

using quenmark::testing::FakeDriver;
using vantor::input::X_INPUT_KEYSTROKE;
using vantor::input::X_INPUT_STATE;

constexpr vantor::input::DeviceId kPad = 3;

class MenuInputGate : public ::testing::Test {
 protected:
  void SetUp() override {
    NativeRendererOn = true;
    MenuOwnsInput = false;
    auto fake = std::make_unique<FakeDriver>();
    // Taken before the move, since the gate then owns the driver; the pointer is good only while
    // gate_ lives.
    fake_ = fake.get();
    fake_->Add(kPad, "pad");
    gate_ = GateInput(std::move(fake));
  }
  void TearDown() override {
    // Both flags are process-wide, so they are put back for tests that run later.
    NativeRendererOn = false;
    MenuOwnsInput = false;
  }
  X_INPUT_STATE Read() {
    X_INPUT_STATE s{};
    EXPECT_EQ(gate_->ReadState(kPad, &s), 0u);
    return s;
  }
  vantor::input::X_INPUT_GAMEPAD& Pad() { return fake_->pads[kPad].gamepad; }

  FakeDriver* fake_ = nullptr;
  std::unique_ptr<vantor::input::InputDriver> gate_;
};

TEST_F(MenuInputGate, OffWithoutTheNativeRenderer) {
  NativeRendererOn = false;
  auto driver = std::make_unique<FakeDriver>();
  FakeDriver* raw = driver.get();
  EXPECT_EQ(GateInput(std::move(driver)).get(), raw);
}

TEST_F(MenuInputGate, FirstReadPassesThePadWithPacketOne) {
  Pad().buttons = 0x1000;
  Pad().thumb_lx = -20000;
  X_INPUT_STATE s = Read();
  EXPECT_EQ(uint16_t(s.gamepad.buttons), 0x1000);
  EXPECT_EQ(int16_t(s.gamepad.thumb_lx), -20000);
  EXPECT_EQ(uint32_t(s.packet_number), 1u);
  // The gate numbers its own packets and raises the number when the state it hands out changes; an
  // equal second read stays at 1.
  EXPECT_EQ(uint32_t(Read().packet_number), 1u) << "the wrapped driver's packets are not passed on";
}

TEST_F(MenuInputGate, MenuHandsANeutralPadUntilEverythingIsReleased) {
  Pad().buttons = 0x1000;
  EXPECT_EQ(uint32_t(Read().packet_number), 1u);
  MenuOwnsInput = true;
  for (int i = 0; i < 3; ++i) {
    X_INPUT_STATE s = Read();
    EXPECT_EQ(uint16_t(s.gamepad.buttons), 0);
    EXPECT_EQ(uint32_t(s.packet_number), 2u) << "changes once, to the neutral pad";
  }
  MenuOwnsInput = false;
  EXPECT_EQ(uint16_t(Read().gamepad.buttons), 0) << "A still held";

  struct Step {
    uint16_t buttons;
    uint8_t trigger;
    int16_t stick;
    bool released;
  };
  // One control at a time is held exactly at its limit: a trigger at 32 or a stick at 8000 either
  // way still counts as held. The last step is just inside both limits, so the pad is released and
  // its small values pass through unaltered.
  const Step steps[] = {{0, 32, 0, false}, {0, 0, 8000, false}, {0, 0, -8000, false}, {0, 31, -7999, true}};
  for (const Step& step : steps) {
    Pad() = {};
    Pad().buttons = step.buttons;
    Pad().right_trigger = step.trigger;
    Pad().thumb_ry = step.stick;
    X_INPUT_STATE s = Read();
    if (step.released) {
      EXPECT_EQ(s.gamepad.right_trigger, 31);
      EXPECT_EQ(int16_t(s.gamepad.thumb_ry), -7999);
      // From neutral to 31 and -7999 is the third distinct state, after the pressed button and the
      // neutral pad.
      EXPECT_EQ(uint32_t(s.packet_number), 3u);
    } else {
      EXPECT_EQ(s.gamepad.right_trigger, 0) << int(step.trigger) << " " << step.stick;
      EXPECT_EQ(int16_t(s.gamepad.thumb_ry), 0);
      EXPECT_EQ(uint32_t(s.packet_number), 2u);
    }
  }
  Pad().buttons = 0x2000;
  EXPECT_EQ(uint16_t(Read().gamepad.buttons), 0x2000);
}

TEST_F(MenuInputGate, KeystrokesAreConsumedWhileGated) {
  for (int i = 0; i < 70; ++i) fake_->QueueKey(kPad, 0x5800);
  X_INPUT_KEYSTROKE k{};
  EXPECT_EQ(gate_->ReadKeystroke(kPad, 0, &k), 0u);
  EXPECT_EQ(uint16_t(k.virtual_key), 0x5800);

  MenuOwnsInput = true;
  k.virtual_key = 0x1234;
  // 4306 is the Windows code for an empty queue, and 1167 below the one for a device that is not
  // connected.
  EXPECT_EQ(gate_->ReadKeystroke(kPad, 0, &k), 4306u);
  EXPECT_EQ(uint16_t(k.virtual_key), 0) << "the record is zeroed";
  // One key was delivered before the menu opened, which leaves 69 of 70. A gated call discards at
  // most 64, so 5 remain for the next call.
  EXPECT_EQ(fake_->pads[kPad].keystrokes.size(), 69u - 64u) << "64 reads per call";
  EXPECT_EQ(gate_->ReadKeystroke(kPad, 0, &k), 4306u);
  EXPECT_TRUE(fake_->pads[kPad].keystrokes.empty());
  EXPECT_EQ(gate_->ReadKeystroke(77, 0, &k), 1167u) << "a disconnected device";
  Read();  // the pad is held from here on

  // A state read while the pad is held drains the keystrokes typed meanwhile.
  MenuOwnsInput = false;
  Pad().buttons = 0x1000;
  fake_->QueueKey(kPad, 0x5801);
  Read();
  EXPECT_TRUE(fake_->pads[kPad].keystrokes.empty());
  fake_->QueueKey(kPad, 0x5801);
  EXPECT_EQ(gate_->ReadKeystroke(kPad, 0, &k), 4306u) << "still held after the menu closed";
  Pad().buttons = 0;
  // Letting go of the button is not enough by itself; this state read notices the release, and
  // only then do keystrokes pass again.
  Read();
  fake_->QueueKey(kPad, 0x5802);
  EXPECT_EQ(gate_->ReadKeystroke(kPad, 0, &k), 0u);
  EXPECT_EQ(uint16_t(k.virtual_key), 0x5802);
}

TEST_F(MenuInputGate, VibrationPassesAndTheInnerDriverSeesTheMenu) {
  MenuOwnsInput = true;
  vantor::input::X_INPUT_VIBRATION v{};
  v.left_motor_speed = 500;
  EXPECT_EQ(gate_->WriteVibration(kPad, &v), 0u);
  ASSERT_EQ(fake_->pads[kPad].vibrations.size(), 1u);
  EXPECT_EQ(uint16_t(fake_->pads[kPad].vibrations[0].left_motor_speed), 500);
  EXPECT_FALSE(fake_->is_active());
  MenuOwnsInput = false;
  EXPECT_TRUE(fake_->is_active());
  // The caller's callback is combined with the menu flag, so the driver is active only when the
  // menu is closed and the callback agrees.
  gate_->set_active_callback([] { return false; });
  EXPECT_FALSE(fake_->is_active());
  X_INPUT_STATE s{};
  EXPECT_EQ(gate_->ReadState(55, &s), 1167u);
}

}  // namespace
}  // namespace quenmark::menu

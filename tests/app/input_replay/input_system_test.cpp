// The assembled input system on an SDL virtual controller: remapped buttons
// and sticks with deadzones reach the title's input record, and the menu gate
// keeps input from the title while a menu owns it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "../controls/virtual_pad.h"
#include "controls/config.h"
#include "controls/shared_flags.h"
#include "input_replay/input_replay.h"
#include "vantor/cvar.h"

namespace quenmark::input_replay {
namespace {

using quenmark::testing::VirtualPad;
using vantor::input::X_INPUT_KEYSTROKE;
using vantor::input::X_INPUT_STATE;

class AssembledInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pad_.ok()) << SDL_GetError();
    NativeRendererOn = true;
    MenuOwnsInput = false;
    controls::Config config;
    config.version = 1;
    config.players[0].device = "auto";
    std::swap(config.players[0].pad[controls::kBindA], config.players[0].pad[controls::kBindB]);
    ASSERT_TRUE(controls::Publish(config));
    system_ = CreateRealDeviceSystem(nullptr);
    ASSERT_EQ(system_->driver_count(), 3u) << "SDL, keyboard and mouse, no-op";
    system_->Setup();
  }
  void TearDown() override {
    system_.reset();
    NativeRendererOn = false;
    MenuOwnsInput = false;
    controls::Publish(controls::Config());
  }
  X_INPUT_STATE Read(uint32_t user = 0) {
    X_INPUT_STATE s{};
    EXPECT_EQ(system_->GetState(user, &s), 0u);
    return s;
  }

  VirtualPad pad_;
  std::unique_ptr<vantor::input::InputSystem> system_;
};

TEST_F(AssembledInput, RemappedButtonsAndSticksReachTheTitle) {
  X_INPUT_STATE s{};
  EXPECT_EQ(system_->GetState(1, &s), 1167u) << "nobody serves player 2";

  pad_.SetButton(SDL_CONTROLLER_BUTTON_A, true);
  EXPECT_EQ(uint16_t(Read().gamepad.buttons), 0x2000) << "A is bound to B";
  pad_.SetButton(SDL_CONTROLLER_BUTTON_A, false);
  pad_.SetButton(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
  EXPECT_EQ(uint16_t(Read().gamepad.buttons), 0x0004);
  pad_.SetButton(SDL_CONTROLLER_BUTTON_DPAD_LEFT, false);

  pad_.SetAxis(SDL_CONTROLLER_AXIS_LEFTX, 3277);  // 0.1: inside the deadzone
  EXPECT_EQ(int16_t(Read().gamepad.thumb_lx), 0);
  pad_.SetAxis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
  EXPECT_EQ(int16_t(Read().gamepad.thumb_lx), 32767);
  pad_.SetAxis(SDL_CONTROLLER_AXIS_LEFTX, 0);
  pad_.SetAxis(SDL_CONTROLLER_AXIS_RIGHTY, -32768);  // SDL's up
  EXPECT_EQ(int16_t(Read().gamepad.thumb_ry), 32767);
  pad_.SetAxis(SDL_CONTROLLER_AXIS_RIGHTY, 0);
  pad_.SetAxis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  EXPECT_EQ(Read().gamepad.right_trigger, 255);
}

TEST_F(AssembledInput, MenuGateHoldsInputBackUntilReleased) {
  pad_.SetButton(SDL_CONTROLLER_BUTTON_B, true);
  EXPECT_EQ(uint16_t(Read().gamepad.buttons), 0x1000);
  X_INPUT_KEYSTROKE k{};
  while (system_->GetKeystroke(0, 0, &k) == 0) {
  }

  MenuOwnsInput = true;
  pad_.SetButton(SDL_CONTROLLER_BUTTON_X, true);
  X_INPUT_STATE s = Read();
  EXPECT_EQ(uint16_t(s.gamepad.buttons), 0);
  EXPECT_NE(system_->GetKeystroke(0, 0, &k), 0u) << "no keystrokes while the menu owns the input";

  MenuOwnsInput = false;
  EXPECT_EQ(uint16_t(Read().gamepad.buttons), 0) << "still held from the menu";
  EXPECT_NE(system_->GetKeystroke(0, 0, &k), 0u);
  pad_.SetButton(SDL_CONTROLLER_BUTTON_B, false);
  EXPECT_EQ(uint16_t(Read().gamepad.buttons), 0) << "X is still held";
  pad_.SetButton(SDL_CONTROLLER_BUTTON_X, false);
  EXPECT_EQ(uint16_t(Read().gamepad.buttons), 0);
  pad_.SetButton(SDL_CONTROLLER_BUTTON_Y, true);
  EXPECT_EQ(uint16_t(Read().gamepad.buttons), 0x8000) << "free again";
  ASSERT_EQ(system_->GetKeystroke(0, 0, &k), 0u);
  EXPECT_EQ(uint16_t(k.virtual_key), 0x5803);
}

TEST(InputBackendChoice, OnlyTheExactNameSelectsXInput) {
  NativeRendererOn = true;
  const std::pair<const char*, size_t> cases[] = {{"xinput", 2}, {"XInput", 3}, {"sdl", 3}, {"", 3}};
  for (auto [backend, drivers] : cases) {
    ASSERT_TRUE(vantor::cvar::SetFlagByName("input_backend", backend));
    // XInput does not exist here: its driver fails its setup and is left out.
    EXPECT_EQ(CreateRealDeviceSystem(nullptr)->driver_count(), drivers) << backend;
  }
  vantor::cvar::SetFlagByName("input_backend", "sdl");
  NativeRendererOn = false;
}

TEST(InputRecordingWithoutNativeRenderer, HoldsTheUnremappedInputAndNoAssignments) {
  VirtualPad pad;
  ASSERT_TRUE(pad.ok()) << SDL_GetError();
  NativeRendererOn = false;
  controls::Config config;
  config.version = 1;
  config.players[0].device = "auto";
  std::swap(config.players[0].pad[controls::kBindA], config.players[0].pad[controls::kBindB]);
  ASSERT_TRUE(controls::Publish(config));
  std::random_device random;
  const auto path = std::filesystem::temp_directory_path() / ("quenmark-plain-" + std::to_string(random()) + ".rec");
  setenv("VANTOR_NATIVE_INPUT_RECORD", path.c_str(), 1);
  {
    auto system = CreateInputSystem(false);
    unsetenv("VANTOR_NATIVE_INPUT_RECORD");
    ASSERT_EQ(system->Setup(), 0u);
    pad.SetButton(SDL_CONTROLLER_BUTTON_A, true);
    X_INPUT_STATE s{};
    ASSERT_EQ(system->GetState(0, &s), 0u);
    EXPECT_EQ(uint16_t(s.gamepad.buttons), 0x1000) << "no controls decorator";
  }
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("QKINPUT 2\nD ")) << text;
  EXPECT_NE(text.find(" 4096 "), std::string::npos) << text;
  EXPECT_EQ(text.find("\nP "), std::string::npos) << text;
  std::filesystem::remove(path);
  controls::Publish(controls::Config());
}

}  // namespace
}  // namespace quenmark::input_replay

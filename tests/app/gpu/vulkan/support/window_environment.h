// One private X server and SDL's video for a whole test program.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../../../standins/vantorruntime/xvfb_display.h"

namespace gpu::vulkan::test {

class WindowEnvironment : public ::testing::Environment {
 public:
  // screen: Xvfb's geometry (width x height x depth).
  explicit WindowEnvironment(std::string screen) : screen_(std::move(screen)) {}
  void SetUp() override {
    display_ = std::make_unique<vantor::test::XvfbDisplay>(screen_.c_str());
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  void TearDown() override {
    SDL_Quit();
    display_.reset();
  }

 private:
  std::string screen_;
  std::unique_ptr<vantor::test::XvfbDisplay> display_;
};

}  // namespace gpu::vulkan::test

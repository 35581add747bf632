#include <string>

#include <gtest/gtest.h>

#include "app/settings_bridge.h"

namespace quenmark {
namespace {

TEST(SettingsBridge, PresentEffectTextsBecomeTheirCodes) {
  const struct {
    const char* text;
    std::uint8_t code;
  } cases[] = {{"bilinear", 0}, {"cas", 1}, {"fsr", 2}, {"", 0}, {"FSR", 0}};
  for (const auto& c : cases) {
    GameConfig config;
    config.present_effect = c.text;
    gpu::LiveSettings settings;
    settings.present_effect = 7;
    ASSERT_TRUE(SetLiveField("present_effect", config, settings)) << c.text;
    EXPECT_EQ(settings.present_effect, c.code) << c.text;
  }
}

TEST(SettingsBridge, ResolutionScalePrefersTheInternalScale) {
  GameConfig config;
  config.resolution_scale = 2;
  config.internal_resolution_scale = 1.5;
  gpu::LiveSettings settings;
  ASSERT_TRUE(SetLiveField("resolution_scale", config, settings));
  EXPECT_FLOAT_EQ(settings.resolution_scale_x, 1.5f);
  EXPECT_FLOAT_EQ(settings.resolution_scale_y, 1.5f);
  config.internal_resolution_scale = 0.0;
  ASSERT_TRUE(SetLiveField("resolution_scale", config, settings));
  EXPECT_FLOAT_EQ(settings.resolution_scale_x, 2.0f);
  EXPECT_FLOAT_EQ(settings.resolution_scale_y, 2.0f);
}

TEST(SettingsBridge, EditsOnOneRecordAccumulateAndOtherKeysAreNotLive) {
  GameConfig config;
  config.swap_post_effect = "fxaa_extreme";
  config.msaa_samples = 4;
  gpu::LiveSettings settings;
  ASSERT_TRUE(SetLiveField("swap_post_effect", config, settings));
  ASSERT_TRUE(SetLiveField("msaa_samples", config, settings));
  EXPECT_EQ(settings.swap_post_effect, 2);
  EXPECT_EQ(settings.msaa_samples, 4);

  for (const char* key : {"user_language", "fullscreen", "show_fps_overlay", ""}) {
    const gpu::LiveSettings before = settings;
    EXPECT_FALSE(SetLiveField(key, config, settings)) << key;
    EXPECT_EQ(settings.swap_post_effect, before.swap_post_effect) << key;
    EXPECT_EQ(settings.msaa_samples, before.msaa_samples) << key;
  }
}

}  // namespace
}  // namespace quenmark

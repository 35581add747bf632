/*
 * Checks SetLiveField, which looks up one key, reads the matching setting from a GameConfig and
 * writes it into a gpu::LiveSettings in the form the renderer takes: texts as codes, numbers
 * within a range. Its answer tells whether the key is a live one, not whether the value was good,
 * so unknown texts and out-of-range numbers still give true. Calls for different keys can fill the
 * same record one after another.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/settings_bridge.h"

namespace quenmark {
namespace {

// The match is exact and case-sensitive: "FSR" and the empty text are unknown and fall back to 0,
// the code of "bilinear".
TEST(SettingsBridge, PresentEffectTextsBecomeTheirCodes) {
  const struct {
    const char* text;
    std::uint8_t code;
  } cases[] = {{"bilinear", 0}, {"cas", 1}, {"fsr", 2}, {"", 0}, {"FSR", 0}};
  for (const auto& c : cases) {
    GameConfig config;
    config.present_effect = c.text;
    gpu::LiveSettings settings;
    // 7 is none of the expected codes, so a 0 afterwards was written and not just left over.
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
  // 0.0 means that no internal scale is set, so resolution_scale (2) applies. The one key fills
  // both the x and the y field.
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
  // Both edits are still there: the second call changed its own field and left the code 2 of
  // "fxaa_extreme" alone.
  EXPECT_EQ(settings.swap_post_effect, 2);
  EXPECT_EQ(settings.msaa_samples, 4);

  for (const char* key : {"user_language", "fullscreen", "show_fps_overlay", ""}) {
    // The copy holds the 2 and the 4 from above, so a refused key that reset either field would
    // show.
    const gpu::LiveSettings before = settings;
    EXPECT_FALSE(SetLiveField(key, config, settings)) << key;
    EXPECT_EQ(settings.swap_post_effect, before.swap_post_effect) << key;
    EXPECT_EQ(settings.msaa_samples, before.msaa_samples) << key;
  }
}

// What the game receives for the hand-edited extremes the settings panel shows
// at their nearest level: each value clamped to the renderer's range (no
// overflow, no infinity, no NaN).
TEST(SettingsBridge, ExtremeNumbersReachTheGameClamped) {
  constexpr std::int32_t kLeast = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // Each row sets one extreme and reads one field back as double, which holds every int32 and
  // float exactly, so integer and float fields share one exact comparison. Clamping has to come
  // before narrowing: 1.0e300 fits no float, yet must arrive as 4. Infinities go to the end on
  // their own side, 1 or 4 for the scale. NaN has no side and gets a fixed value, 1 for the scale
  // and 0.5 for the brightness.
  const struct {
    const char* key;
    std::function<void(GameConfig&)> set;
    std::function<double(const gpu::LiveSettings&)> field;
    double expected;
  } cases[] = {
      {"anisotropic_override", [](GameConfig& c) { c.anisotropic_override = kLeast; },
       [](const gpu::LiveSettings& s) { return s.anisotropic_override; }, -1},
      {"anisotropic_override", [](GameConfig& c) { c.anisotropic_override = kMost; },
       [](const gpu::LiveSettings& s) { return s.anisotropic_override; }, 5},
      {"max_frame_latency", [](GameConfig& c) { c.max_frame_latency = kLeast; },
       [](const gpu::LiveSettings& s) { return s.max_frame_latency; }, 1},
      {"max_frame_latency", [](GameConfig& c) { c.max_frame_latency = kMost; },
       [](const gpu::LiveSettings& s) { return s.max_frame_latency; }, 3},
      {"msaa_samples", [](GameConfig& c) { c.msaa_samples = kLeast; },
       [](const gpu::LiveSettings& s) { return s.msaa_samples; }, 0},
      {"msaa_samples", [](GameConfig& c) { c.msaa_samples = kMost; },
       [](const gpu::LiveSettings& s) { return s.msaa_samples; }, 8},
      {"frame_rate", [](GameConfig& c) { c.frame_rate = kLeast; },
       [](const gpu::LiveSettings& s) { return s.frame_rate; }, 30},
      {"frame_rate", [](GameConfig& c) { c.frame_rate = kMost; },
       [](const gpu::LiveSettings& s) { return s.frame_rate; }, 240},
      {"resolution_scale", [](GameConfig& c) { c.resolution_scale = kLeast; },
       [](const gpu::LiveSettings& s) { return s.resolution_scale_x; }, 1},
      {"resolution_scale", [](GameConfig& c) { c.resolution_scale = kMost; },
       [](const gpu::LiveSettings& s) { return s.resolution_scale_y; }, 4},
      {"resolution_scale", [](GameConfig& c) { c.internal_resolution_scale = 1.0e300; },
       [](const gpu::LiveSettings& s) { return s.resolution_scale_x; }, 4},
      {"resolution_scale", [](GameConfig& c) { c.internal_resolution_scale = kInfinity; },
       [](const gpu::LiveSettings& s) { return s.resolution_scale_x; }, 4},
      {"resolution_scale", [](GameConfig& c) { c.internal_resolution_scale = -kInfinity; },
       [](const gpu::LiveSettings& s) { return s.resolution_scale_x; }, 1},
      {"resolution_scale", [](GameConfig& c) { c.internal_resolution_scale = std::nan(""); },
       [](const gpu::LiveSettings& s) { return s.resolution_scale_x; }, 1},
      {"brightness", [](GameConfig& c) { c.brightness = 3.0e7; },
       [](const gpu::LiveSettings& s) { return s.brightness; }, 1},
      {"brightness", [](GameConfig& c) { c.brightness = -kInfinity; },
       [](const gpu::LiveSettings& s) { return s.brightness; }, 0},
      {"brightness", [](GameConfig& c) { c.brightness = std::nan(""); },
       [](const gpu::LiveSettings& s) { return s.brightness; }, 0.5},
  };
  for (const auto& c : cases) {
    // A fresh config for each row: a leftover internal scale would override the resolution_scale
    // under test.
    GameConfig config;
    c.set(config);
    gpu::LiveSettings settings;
    ASSERT_TRUE(SetLiveField(c.key, config, settings)) << c.key;
    EXPECT_EQ(c.field(settings), c.expected) << c.key;
  }
}

}  // namespace
}  // namespace quenmark

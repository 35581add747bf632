/*
 * Puts option values into the flag registry and checks the LiveSettings snapshot and the JSON
 * description made from them, then checks the text parsers and the JSON quoting by themselves. The
 * path for a snapshot is always the same: options are registered, values are set by name or
 * written to their storage, DescribeSettings runs, and AppliedSettings or LastSettingsDescription
 * is read. The registry is shared by the whole process, so the fixture resets it before and after
 * a test, and a new value shows only after another DescribeSettings.
 */
#include "gpu/settings/graphics_settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core_log_capture.h"
#include "gpu/host/adapters.h"
#include "gpu/settings/live_settings.h"
#include "gpu/settings/setting_text.h"

namespace gpu {
namespace {

using vantor::cvar::Source;

// The assertion returns from this helper only. A refused value marks the test as failed, but the
// caller carries on with the option unchanged.
void Set(const char* name, const char* value, Source source = Source::kConfig) {
  ASSERT_TRUE(vantor::cvar::SetFlagByName(name, value, source)) << name << "=" << value;
}

// Gives a test a registry at its defaults and leaves it that way. The adapter name is kept aside
// separately and put back last.
class GraphicsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration comes first so that the plug-in's own options exist when the reset runs and
    // when the adapter's storage is read.
    RegisterPluginOptions();
    vantor::cvar::ResetFlagsToDefaults();
    saved_device_ = FLAGS_graphics_device_storage_();
  }
  void TearDown() override {
    vantor::cvar::ResetFlagsToDefaults();
    // Restored after the reset, so the name found at set-up is what stands in the end, whatever
    // the reset does to it.
    FLAGS_graphics_device_storage_() = saved_device_;
  }

  // Takes a new snapshot of the options and returns it. The frame rate comparison checks that the
  // snapshot becomes the pending settings as well as the applied ones, so no edit is left waiting.
  static LiveSettings Described() {
    DescribeSettings();
    EXPECT_EQ(AppliedSettings().frame_rate, PendingSettings().frame_rate);
    return AppliedSettings();
  }
  // The description is a list of JSON members without the enclosing braces, so they are added
  // before parsing. Malformed text makes parse throw, which fails the test.
  static nlohmann::json Description() { return nlohmann::json::parse("{" + LastSettingsDescription() + "}"); }

  std::string saved_device_;
};

// A row changes some options and states what the snapshot must then hold. Numbers outside the
// accepted values are brought to a neighbouring one rather than refused: msaa goes down to 0, 2, 4
// or 8 (6 gives 4), and the frame rate is held between 30 and 240.
TEST_F(GraphicsSettingsTest, TheSnapshotClampsAndMapsEachSetting) {
  struct Case {
    const char* what;
    std::function<void()> set;
    std::function<bool(const LiveSettings&)> holds;
  };
  const Case cases[] = {
      {"defaults", [] {},
       [](const LiveSettings& s) {
         return s.vsync && s.anisotropic_override == -1 && s.resolution_scale_x == 1 && s.max_frame_latency == 1 &&
                s.brightness == 0.5f && s.msaa_samples == 0 && s.frame_rate == 30 && s.present_effect == 1 &&
                s.fsr_max_passes == 4 && s.fsr_sharpness_reduction == 0.2f && s.allow_tearing;
       }},
      {"internal scale 2.5 wins over the integer scales",
       [] {
         // A positive internal scale sets both axes by itself, fractions included, so neither the
         // 3 nor the 2 below has an effect.
         Set("internal_resolution_scale", "2.5");
         Set("resolution_scale", "3");
         Set("draw_resolution_scale_x", "2");
       },
       [](const LiveSettings& s) { return s.resolution_scale_x == 2.5f && s.resolution_scale_y == 2.5f; }},
      {"internal scale 9 gives 4", [] { FLAGS_internal_resolution_scale_storage_() = 9; },
       [](const LiveSettings& s) { return s.resolution_scale_x == 4 && s.resolution_scale_y == 4; }},
      {"a negative internal scale falls back to the integer scales",
       [] {
         // A negative scale counts as not set. The x axis then stays at 1, because neither its own
         // option nor resolution_scale was changed, and y takes its 3.
         FLAGS_internal_resolution_scale_storage_() = -1;
         Set("draw_resolution_scale_y", "3");
       },
       [](const LiveSettings& s) { return s.resolution_scale_x == 1 && s.resolution_scale_y == 3; }},
      {"resolution_scale stands in for an axis left at its default",
       [] {
         // The shared scale fills only the axis without a value of its own: x becomes 3, while y
         // keeps 2.
         Set("resolution_scale", "3");
         Set("draw_resolution_scale_y", "2");
       },
       [](const LiveSettings& s) { return s.resolution_scale_x == 3 && s.resolution_scale_y == 2; }},
      {"integer scales above 4 give 4", [] { Set("resolution_scale", "8"); },
       [](const LiveSettings& s) { return s.resolution_scale_x == 4 && s.resolution_scale_y == 4; }},
      {"msaa 1", [] { FLAGS_msaa_samples_storage_() = 1; }, [](const LiveSettings& s) { return s.msaa_samples == 0; }},
      {"msaa 3", [] { FLAGS_msaa_samples_storage_() = 3; }, [](const LiveSettings& s) { return s.msaa_samples == 2; }},
      {"msaa 6", [] { FLAGS_msaa_samples_storage_() = 6; }, [](const LiveSettings& s) { return s.msaa_samples == 4; }},
      {"msaa 16", [] { FLAGS_msaa_samples_storage_() = 16; }, [](const LiveSettings& s) { return s.msaa_samples == 8; }},
      {"msaa -2", [] { FLAGS_msaa_samples_storage_() = -2; }, [](const LiveSettings& s) { return s.msaa_samples == 0; }},
      {"frame rate 25", [] { FLAGS_frame_rate_storage_() = 25; }, [](const LiveSettings& s) { return s.frame_rate == 30; }},
      {"frame rate 300", [] { FLAGS_frame_rate_storage_() = 300; },
       [](const LiveSettings& s) { return s.frame_rate == 240; }},
      {"latency 0", [] { FLAGS_max_frame_latency_storage_() = 0; },
       [](const LiveSettings& s) { return s.max_frame_latency == 1; }},
      {"brightness not a number", [] { FLAGS_brightness_storage_() = std::nan(""); },
       [](const LiveSettings& s) { return s.brightness == 0.5f; }},
      {"brightness 2", [] { FLAGS_brightness_storage_() = 2; }, [](const LiveSettings& s) { return s.brightness == 1; }},
      {"extreme FXAA in capitals", [] { Set("swap_post_effect", "fxaa_extreme"); },
       [](const LiveSettings& s) { return s.swap_post_effect == 2; }},
      {"plug-in options", [] {
         // The three truth values use different spellings, which all go through the same reading:
         // "false" is off, "yes" and "1" are on.
         Set("vsync", "false");
         Set("anisotropic_override", "5");
         Set("triple_buffering", "yes");
         Set("transparency_antialiasing", "1");
       },
       [](const LiveSettings& s) {
         return !s.vsync && s.anisotropic_override == 5 && s.triple_buffering && s.transparency_antialiasing;
       }},
      {"backend and adapter",
       [] {
         // The snapshot keeps the adapter name as it is, quotes included; escaping belongs to the
         // JSON description only.
         Set("native_backend", "vulkan");
         FLAGS_graphics_device_storage_() = "Adapter \"X\"";
       },
       [](const LiveSettings& s) { return s.backend == "vulkan" && s.graphics_device == "Adapter \"X\""; }},
  };
  for (const Case& c : cases) {
    // Without the reset the rows would add up, and an integer scale set by one row would change
    // the result of the next.
    vantor::cvar::ResetFlagsToDefaults();
    c.set();
    EXPECT_TRUE(c.holds(Described())) << c.what;
  }
}

TEST_F(GraphicsSettingsTest, TheRuntimesPresentSettingsAreReadWhenRegistered) {
  // The runtime registers present_effect itself (default "cas"); the other two
  // are registered here as a runtime that has them would.
  Set("present_effect", "FSR");
  // The registry entries below take the addresses of these two doubles, so they must outlive the
  // registrars' use, and a later assignment to them changes the option directly.
  double passes = 2.9;
  double sharpness = 7;
  vantor::cvar::FlagRegistrar passes_flag(
      vantor::cvar::MakeDoubleEntry("present_fsr_max_upsampling_passes", "Display", "passes", &passes));
  vantor::cvar::FlagRegistrar sharpness_flag(
      vantor::cvar::MakeDoubleEntry("present_cas_additional_sharpness", "Display", "cas", &sharpness));
  // The effect name is matched without regard to case. The pass count is cut to a whole number,
  // 2.9 giving 2 and not 3, and a sharpness of 7 is held at 1.
  LiveSettings s = Described();
  EXPECT_EQ(s.present_effect, 2);
  EXPECT_EQ(s.fsr_max_passes, 2);
  EXPECT_EQ(s.cas_additional_sharpness, 1.0f);
  EXPECT_EQ(Description()["present_effect"], "fsr");
  EXPECT_EQ(Description()["present_effect_requested"], "fsr");
  EXPECT_EQ(Description()["sources"]["present_effect"], "config");

  // An unknown name falls back to bilinear, effect 0, not to the default "cas". The description
  // keeps the requested text beside the effect in use, so the mismatch can be seen. A pass count
  // of 9 is held at 4.
  Set("present_effect", "sharp");
  passes = 9;
  s = Described();
  EXPECT_EQ(s.present_effect, 0);
  EXPECT_EQ(s.fsr_max_passes, 4);
  EXPECT_EQ(Description()["present_effect"], "bilinear");
  EXPECT_EQ(Description()["present_effect_requested"], "sharp");
}

TEST_F(GraphicsSettingsTest, TheDescriptionNamesEveryValueAndItsSource) {
  Set("resolution_scale", "2", Source::kConfig);
  Set("frame_rate", "60", Source::kCommandLine);
  Set("brightness", "0.2", Source::kEnvironment);
  // The quotes and the backslash must survive a round trip through JSON, while the control byte at
  // the end is replaced by a question mark.
  FLAGS_graphics_device_storage_() = "A \"quoted\" \\ name\x01";
  DescribeSettings();
  const nlohmann::json d = Description();
  EXPECT_EQ(d["resolution_scale"], nlohmann::json::parse("[2,2]"));
  EXPECT_EQ(d["frame_rate"], 60);
  EXPECT_EQ(d["swap_post_effect"], "none");
  EXPECT_EQ(d["graphics_device"], "A \"quoted\" \\ name?");
  const std::string text = LastSettingsDescription();
  // The raw text is searched because a parsed number would hide how it was printed: 0.2f widened
  // to double is about 0.200000003. The comma in the pattern makes sure that no digits follow 0.2.
  EXPECT_NE(text.find(R"("brightness":0.2,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("fsr_sharpness_reduction":0.2,)"), std::string::npos) << text;
  const nlohmann::json& sources = d["sources"];
  ASSERT_EQ(sources.size(), 20u);
  EXPECT_EQ(sources["resolution_scale"], "config");
  EXPECT_EQ(sources["frame_rate"], "command-line");
  EXPECT_EQ(sources["brightness"], "environment");
  EXPECT_EQ(sources["vsync"], "default");
  EXPECT_EQ(sources["d3d12_allow_variable_refresh_rate_and_tearing"], "default");
  // An option that nobody has registered is told apart from one left at its default.
  EXPECT_EQ(sources["present_fsr_max_upsampling_passes"], "missing");
}

TEST_F(GraphicsSettingsTest, TheRegistryHoldsEachSettingOnceWithItsDefaultText) {
  // SetUp has registered the options already, so this is at least the second call, and it must not
  // add second entries.
  RegisterPluginOptions();
  int vsync_entries = 0;
  for (const std::string& name : vantor::cvar::ListFlags()) vsync_entries += name == "vsync";
  EXPECT_EQ(vsync_entries, 1);
  const struct {
    const char* name;
    const char* category;
    const char* default_text;
  } entries[] = {{"max_frame_latency", "quenmark/Graphics", "1"},
                 {"triple_buffering", "quenmark/Graphics", "false"},
                 {"brightness", "quenmark/Graphics", "0.500000"},
                 {"internal_resolution_scale", "quenmark/Graphics", "0.000000"},
                 {"native_backend", "quenmark/Graphics", "d3d12"},
                 {"vsync", "GPU", "true"},
                 {"anisotropic_override", "GPU", "-1"},
                 {"swap_post_effect", "GPU", "none"},
                 {"resolution_scale", "GPU", "1"}};
  for (const auto& e : entries) {
    const auto* info = vantor::cvar::GetFlagInfo(e.name);
    ASSERT_NE(info, nullptr) << e.name;
    EXPECT_EQ(info->category, e.category) << e.name;
    EXPECT_EQ(info->default_text, e.default_text) << e.name;
    EXPECT_EQ(info->lifecycle, vantor::cvar::Lifecycle::kRequiresRestart) << e.name;
  }
  EXPECT_EQ(vantor::cvar::GetFlagInfo("frame_rate")->min, 30.0);
  EXPECT_EQ(vantor::cvar::GetFlagInfo("anisotropic_override")->max, 5.0);
  EXPECT_EQ(vantor::cvar::GetFlagInfo("swap_post_effect")->allowed.size(), 3u);
}

// Failure must leave the caller's value alone, which is why the output starts at 5 for integers
// and 3 for doubles and the refused rows expect those numbers back. Integers tolerate trailing
// text ("12px" is 12) but no leading space or plus sign; doubles must use up the whole text.
TEST(SettingText, Int32AndDoubleTexts) {
  const struct {
    const char* text;
    bool ok;
    std::int32_t value;
  } ints[] = {{"12", true, 12},          {"12px", true, 12},     {"-7", true, -7},
              {"2147483647", true, 2147483647}, {"2147483648", false, 5}, {"-2147483648", true, INT32_MIN},
              {"-2147483649", false, 5}, {"99999999999999999999", false, 5},
              {"", false, 5},            {"-", false, 5},        {"+3", false, 5},
              {" 3", false, 5},          {"x1", false, 5}};
  for (const auto& c : ints) {
    std::int32_t value = 5;
    EXPECT_EQ(ParseInt32Setting(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  const struct {
    std::string_view text;
    bool ok;
    double value;
  } doubles[] = {{"2.5", true, 2.5}, {"1e1", true, 10}, {"-0.25", true, -0.25},
                 {"2.5x", false, 3}, {"", false, 3},   {std::string_view("1\0" "5", 3), false, 3}};
  for (const auto& c : doubles) {
    double value = 3;
    EXPECT_EQ(ParseDoubleSetting(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  EXPECT_EQ(PrintDoubleSetting(0.5), "0.500000");
}

TEST(SettingText, AnUnrecognisedTruthValueIsFalseAndLoggedOnceWithItsName) {
  quenmark::testing::CoreLogCapture log;
  // Names of their own at each repetition: the line is once per name and process.
  static int run = 0;
  const std::string name = "unit_test_flag_" + std::to_string(++run);
  const std::string other = "another_flag_" + std::to_string(run);
  const struct {
    const char* text;
    bool value;
  } cases[] = {{"1", true}, {"yes", true}, {"true", true}, {"0", false}, {"no", false}, {"false", false},
               {"True", false}, {"on", false}, {"", false}};
  // Three of these texts are unrecognised, "True", "on" and the empty one, but only the first may
  // write a line for this name.
  for (const auto& c : cases) EXPECT_EQ(ParseBoolSetting(name, c.text), c.value) << c.text;
  const auto lines = log.Matching("[quenmark] Setting " + name + ": ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"True\""), std::string::npos) << lines[0];
  // A second name gets a line of its own, so the limit holds per name and not for the process as a
  // whole.
  EXPECT_FALSE(ParseBoolSetting(other, "TRUE"));
  EXPECT_EQ(log.Matching("[quenmark] Setting " + other + ": ").size(), 1u);
}

// Control characters become question marks instead of escapes, and valid UTF-8 passes unchanged.
// Invalid input costs one mark per broken sequence: 0xFF 0xFE gives two, the cut-off three-byte
// sequence 0xE2 0x82 gives one.
TEST(SettingText, QuoteJsonAlwaysGivesOneJsonString) {
  const struct {
    std::string_view text;
    const char* quoted;
  } cases[] = {{"plain", R"("plain")"},
               {"a\"b\\c", R"("a\"b\\c")"},
               {"tab\tnew\n", R"("tab?new?")"},
               {"\xc3\xa9", "\"\xc3\xa9\""},
               {"\xff\xfe", R"("??")"},
               {"\xe2\x82", R"("?")"},
               {std::string_view("a\0b", 3), R"("a?b")"}};
  for (const auto& c : cases) {
    const std::string quoted = QuoteJson(c.text);
    EXPECT_EQ(quoted, c.quoted);
    // Checked apart from the expected text, so a wrong expectation in the table cannot let
    // malformed JSON through.
    EXPECT_TRUE(nlohmann::json::accept(quoted)) << quoted;
  }
}

}  // namespace
}  // namespace gpu

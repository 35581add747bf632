/*
 * Checks that a settings record survives a trip through its TOML file, and that refused loads and
 * saves leave the record or the file as it was. Most tests put a text or a record into the
 * fixture's folder, call LoadGameConfig or SaveGameConfig, then compare records with == or read
 * the file back. EveryFieldChanged supplies values unlike the defaults, so a lost or reset key
 * shows up as a difference. Controls come from their own table or, when it is absent, from older
 * top-level keys, and several tests follow that choice. The last test ends a child process in
 * mid-save to show that the file is replaced whole.
 */
#include "config/config_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <toml++/toml.h>

#include "../data/test_folder.h"
#include "controls/key_text.h"

namespace {

using quenmark::data::testing::ReadFile;
using quenmark::data::testing::TestFolder;
using quenmark::data::testing::WriteFile;
namespace controls = quenmark::controls;

// Both paths derive from folder_, so a test that looks for a leftover temporary asks the same
// function that names it for the save instead of repeating the naming rule.
class ConfigFileTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder_ / "quenmark.toml"; }
  std::filesystem::path temporary() const { return GameConfigTemporaryPath(file()); }

  // Loads `text` into a default record and returns it; the load must succeed.
  GameConfig LoadText(const std::string& text, std::vector<std::string>* refused = nullptr) {
    // Each call overwrites the file, so one test can load several texts in turn without an earlier
    // one showing through.
    WriteFile(file(), text);
    GameConfig config;
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value. After a failed load the caller still gets a record and its own checks
    // run on it.
    EXPECT_TRUE(LoadGameConfig(file(), config, refused)) << text;
    return config;
  }

  TestFolder folder_;
};

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A record in which every field differs from its default.
GameConfig EveryFieldChanged() {
  // Values must stay valid as well as unusual: a save refuses a record whose controls fail
  // validation, so an out-of-range number here would break every test that saves this record.
  GameConfig c;
  c.controls.version = 1;
  for (size_t n = 0; n < controls::kPlayerCount; ++n) {
    controls::Player& p = c.controls.players[n];
    // One id per player, "pad-0", "pad-1" and so on, because two players with the same non-empty
    // device make the controls invalid.
    p.device = "pad-" + std::to_string(n);
    // The quotes must be escaped in TOML and the last two bytes are one UTF-8 character, so the
    // name checks both escaping and encoding.
    p.device_name = "Pad \"" + std::to_string(n) + "\" \xC3\xA9";
    p.pad[0] = {controls::kPadAxis, 5, -1};
    p.pad[1] = {controls::kPadButton, 0x0004, 1};
    p.pad[2] = {controls::kPadNone, 0, 1};
    p.keys[0] = "Space,F" + std::to_string(n);
    // An empty key list is a real setting. It has to come back empty, not as the default binding
    // of that slot.
    p.keys[23] = "";
    p.deadzones = false;
    p.mouse = n % 2 == 0;
    // Gives 0.10, 0.11, 0.12 and so on, so a value stored under the wrong player makes the
    // comparison fail.
    p.left_stick = 0.1 + 0.01 * static_cast<double>(n);
    p.right_stick = 0.2;
    p.left_trigger = 0.3;
    // 0.95 is the highest dead zone that validation accepts.
    p.right_trigger = 0.95;
    // Needs all its digits in the file: printed with six, it would load as 0.333333 and no longer
    // compare equal.
    p.sensitivity = 0.3333333333333333;
    p.rumble_low = 0.0;
    p.rumble_high = 0.7;
  }
  c.gpu_plugin = "vulkan";
  c.native_backend = "vulkan";
  c.graphics_device = "Adapter 'one' \\ \"two\"";
  c.d3d12_readback_resolve = false;
  c.skip_intro_videos = false;
  // Above 2147483647, so it survives only if the value is never squeezed through a signed 32-bit
  // integer.
  c.user_language = 4000000000u;
  c.translation_mod = "pt-br";
  c.log_verbose = true;
  c.log_level = "debug";
  c.protect_zero = true;
  c.input_backend = "xinput";
  c.mnk_mode = true;
  c.mnk_mouse = false;
  c.mnk_sensitivity = 2.5;
  // Slot 3, for example, becomes "K3,Shift+F2", so bindings stored under each other's names are
  // noticed.
  for (size_t i = 0; i < controls::kBindingCount; ++i) c.keybinds[i] = "K" + std::to_string(i) + ",Shift+F2";
  c.fullscreen = false;
  c.vsync = false;
  c.d3d12_host_vsync = false;
  c.video_mode_refresh_rate = 143.856;
  // The three scales must agree here. A save writes resolution_scale under all three keys, so
  // differing values could not make the round trip.
  c.resolution_scale = c.draw_resolution_scale_x = c.draw_resolution_scale_y = 3;
  c.d3d12_allow_variable_refresh_rate_and_tearing = false;
  c.anisotropic_override = -1;
  c.msaa_samples = 8;
  c.transparency_antialiasing = true;
  c.frame_rate = 144;
  c.brightness = 0.1;
  c.internal_resolution_scale = 1.75;
  c.max_frame_latency = 3;
  c.triple_buffering = true;
  c.swap_post_effect = "fxaa_extreme";
  c.present_effect = "bilinear";
  c.present_dither = true;
  c.show_fps_overlay = true;
  c.show_startup_menu = false;
  c.crash_reporting = true;
  c.crash_reporting_asked = true;
  c.ultrawide_target_aspect = 2.3889;
  c.custom_game_root = "/games/Corvanth Valdrune";
  c.launcher_language = "pt-BR";
  return c;
}

// Pins the defaults that an absent key falls back to, then checks that copies are independent.
TEST(GameConfigTest, DefaultsAndCopies) {
  GameConfig config;
  EXPECT_EQ(config.controls.version, 0);
  EXPECT_EQ(config.keybinds[1], "E,Backspace");
  EXPECT_EQ(config.keybinds, controls::DefaultKeyBindings());
  EXPECT_EQ(config.controls.players[0].keys, controls::DefaultPlayerKeys());
  EXPECT_EQ(config.gpu_plugin, "xenos");
  EXPECT_EQ(config.renderer, "native");
  EXPECT_EQ(config.native_backend, "d3d12");
  EXPECT_EQ(config.user_language, 1u);
  EXPECT_EQ(config.anisotropic_override, 5);
  EXPECT_EQ(config.frame_rate, 60);
  EXPECT_EQ(config.brightness, 0.5);
  EXPECT_EQ(config.swap_post_effect, "fxaa");
  EXPECT_EQ(config.present_effect, "cas");
  EXPECT_EQ(config.launcher_language, "en");
  EXPECT_TRUE(config.fullscreen && config.show_startup_menu && config.mnk_mouse);
  EXPECT_FALSE(config.crash_reporting || config.crash_reporting_asked || config.show_fps_overlay);

  GameConfig changed = EveryFieldChanged();
  GameConfig copy = changed;
  EXPECT_TRUE(copy == changed);
  // EveryFieldChanged leaves slot 5 at its default, so the check two lines below can tell whether
  // the write to the copy reached the record it came from.
  copy.controls.players[3].keys[5] = "X";
  EXPECT_FALSE(copy == changed);
  EXPECT_EQ(changed.controls.players[3].keys[5], controls::DefaultPlayerKeys()[5]);
  EXPECT_FALSE(config == changed);
}

// A settings file that another process replaced with a FIFO or a device is refused at
// once, by the load and by the save, and nothing is written over it.
TEST_F(ConfigFileTest, AFifoOrADeviceIsNoSettingsFile) {
  // Opening a FIFO for reading normally waits until a writer appears, and none does here, so a
  // load that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  GameConfig config;
  // 30 differs from the default 60, so both a reset and a partial load would be seen below.
  config.frame_rate = 30;
  EXPECT_FALSE(LoadGameConfig(file(), config));
  EXPECT_EQ(config.frame_rate, 30);
  EXPECT_FALSE(SaveGameConfig(file(), config));
  // This device yields zero bytes without end, so a load that read to the end of its input would
  // never return.
  EXPECT_FALSE(LoadGameConfig("/dev/zero", config));
}

TEST_F(ConfigFileTest, SaveThenLoadRoundTripsEveryKey) {
  // A default record would hide a key that is missing from the file, since the load would leave
  // the same default in place.
  GameConfig saved = EveryFieldChanged();
  saved.renderer = "xenos";  // always stored as "native"
  ASSERT_TRUE(SaveGameConfig(file(), saved));
  EXPECT_FALSE(std::filesystem::exists(temporary()));
  std::string text = ReadFile(file());
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // the header and a blank line.
  EXPECT_EQ(text.rfind(std::string(kGameConfigHeader) + "\n\n", 0), 0u);
  EXPECT_EQ(text.back(), '\n');

  GameConfig loaded;
  std::vector<std::string> refused;
  ASSERT_TRUE(LoadGameConfig(file(), loaded, &refused));
  // Everything a save writes must have a type that the load accepts, so no key may be reported as
  // refused.
  EXPECT_TRUE(refused.empty());
  GameConfig expected = saved;
  expected.renderer = "native";
  EXPECT_TRUE(loaded == expected);
  // These three are already covered by the comparison above. Checked singly, they name the culprit
  // when escaping or the unsigned range goes wrong.
  EXPECT_EQ(loaded.controls.players[2].device_name, saved.controls.players[2].device_name);
  EXPECT_EQ(loaded.graphics_device, saved.graphics_device);
  EXPECT_EQ(loaded.user_language, 4000000000u);
}

// The keys for user data and the game folder behave differently on purpose here: user_data_root is
// set and still not written, while custom_game_root is absent because it is empty.
TEST_F(ConfigFileTest, SaveWritesResolutionScaleThriceAndNeverUserDataRoot) {
  GameConfig config;
  config.resolution_scale = 2;  // the two others left at 1
  config.user_data_root = "/elsewhere";
  ASSERT_TRUE(SaveGameConfig(file(), config));
  // Parses with the TOML library directly, so that a mistake shared by the load and the save
  // cannot cancel itself out.
  toml::table table = toml::parse_file(file().string());
  EXPECT_EQ(table["resolution_scale"].value<int64_t>(), 2);
  EXPECT_EQ(table["draw_resolution_scale_x"].value<int64_t>(), 2);
  EXPECT_EQ(table["draw_resolution_scale_y"].value<int64_t>(), 2);
  EXPECT_FALSE(table.contains("user_data_root"));
  EXPECT_FALSE(table.contains("custom_game_root"));
  EXPECT_FALSE(table.contains("controls")) << "a version-0 record writes no controls";
  EXPECT_EQ(table["renderer"].value<std::string>(), "native");
  EXPECT_EQ(table["keybind_b"].value<std::string>(), "E,Backspace");
}

TEST_F(ConfigFileTest, SaveKeepsWhatTheRecordDoesNotOwn) {
  // Mixes a non-ASCII character, a backslash, double quotes and a tab, the characters most likely
  // to change when a string is parsed and written again.
  const std::string unknown = "caf\xC3\xA9 \\ \"quoted\" \t end";
  toml::table before;
  before.insert("bind_game_menu", "F5");
  before.insert("user_data_root", "/data/user");
  before.insert("unlock_fps", true);
  before.insert("custom_game_root", "/old/game");
  before.insert("mystery", unknown);
  // A nested table with an array of mixed types and a date, so that values of kinds the settings
  // do not use must pass through too.
  before.insert("future", toml::table{{"list", toml::array{1, 2.5, "three"}}, {"when", toml::date{2026, 12, 19}}});
  // Unknown entries sit at each level of the controls, beside keys that the save writes. The
  // "keys" entry of player1 has the wrong type, and the save has to put a real table in its place.
  before.insert("controls", toml::table{{"version", 1},
                                        {"extra", "kept"},
                                        {"player5", toml::table{{"device", "fifth"}}},
                                        {"player1", toml::table{{"note", "mine"},
                                                                {"pad", toml::table{{"keybind_guide", "button:1024"}}},
                                                                {"keys", "not a table"}}}});
  std::ostringstream original;
  original << before;
  WriteFile(file(), original.str());

  GameConfig config;
  // Version 1 makes the save write the controls. At version 0 it would leave this table alone and
  // the merge would go untested.
  config.controls.version = 1;
  ASSERT_TRUE(SaveGameConfig(file(), config));
  toml::table after = toml::parse_file(file().string());
  EXPECT_EQ(after["bind_game_menu"].value<std::string>(), "F5");
  EXPECT_EQ(after["user_data_root"].value<std::string>(), "/data/user");
  EXPECT_EQ(after["mystery"].value<std::string>(), unknown);  // byte for byte
  std::ostringstream future_before, future_after;
  // Compares the formatted text of both tables, which covers the array, the date and their order
  // in one check.
  future_before << *before["future"].as_table();
  future_after << *after["future"].as_table();
  EXPECT_EQ(future_after.str(), future_before.str());
  // The load uses unlock_fps to fill in a missing frame_rate. The saved file has a frame_rate of
  // its own, and the old key is dropped.
  EXPECT_FALSE(after.contains("unlock_fps"));
  EXPECT_FALSE(after.contains("custom_game_root")) << "an empty custom_game_root removes the key";
  EXPECT_EQ(after["controls"]["extra"].value<std::string>(), "kept");
  EXPECT_EQ(after["controls"]["player5"]["device"].value<std::string>(), "fifth");
  EXPECT_EQ(after["controls"]["player1"]["note"].value<std::string>(), "mine");
  EXPECT_EQ(after["controls"]["player1"]["pad"]["keybind_guide"].value<std::string>(), "button:1024");
  // 4096 is 0x1000, the default button of slot 0. It is added beside the unknown keybind_guide
  // without disturbing it.
  EXPECT_EQ(after["controls"]["player1"]["pad"]["keybind_a"].value<std::string>(), "button:4096");
  // The string that stood under "keys" is gone and a table with the default lists has replaced it.
  EXPECT_EQ(after["controls"]["player1"]["keys"]["keybind_rstick_up"].value<std::string>(), "Up,MouseUp");
  // The trailing sign gives the half of the axis, here the negative half of axis 0.
  EXPECT_EQ(after["controls"]["player4"]["pad"]["keybind_lstick_left"].value<std::string>(), "axis:0-");
  // A plain string the program does not know comes out in the formatter's canonical form.
  EXPECT_NE(ReadFile(file()).find("bind_game_menu = 'F5'\n"), std::string::npos);
}

TEST_F(ConfigFileTest, VersionZeroRecordLeavesTheFileControlsAlone) {
  WriteFile(file(), "[controls]\nversion = 1\n[controls.player2]\ndevice = 'kbd'\nsensitivity = 4.0\n");
  GameConfig config;  // controls version 0
  ASSERT_TRUE(SaveGameConfig(file(), config));
  toml::table after = toml::parse_file(file().string());
  EXPECT_EQ(after["controls"]["player2"]["device"].value<std::string>(), "kbd");
  EXPECT_EQ(after["controls"]["player2"]["sensitivity"].value<double>(), 4.0);
  // An absent key gives an empty view, which tests false: the save added no player that the file
  // did not have.
  EXPECT_FALSE(after["controls"]["player1"]);
}

// A save merges into the existing file, so it must first understand that file. When it cannot,
// keeping the old bytes matters more than storing the new record.
TEST_F(ConfigFileTest, RefusedSavesLeaveTheFileByteForByte) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Covers a version above the supported 1, a version written as a float, text that does not
  // parse, and a key that parses but would not be readable once written out.
  const Case cases[] = {
      {"controls version 3", "# mine\nfullscreen = false\n[controls]\nversion = 3\n"},
      {"controls version 2.0", "[controls]\nversion = 2.0\n"},
      {"not TOML", "fullscreen = = true\n[[[\n"},
      // The TOML library writes this hand-quoted key bare, which no reader takes.
      {"a quoted key with an apostrophe", "\"keyb'nd_rstick_d\" = \"\"\n"},
  };
  for (const Case& c : cases) {
    WriteFile(file(), c.content);
    GameConfig config;
    // Each save carries controls of version 1, so the refusal comes from the file's content and
    // not from the record.
    config.controls.version = 1;
    EXPECT_FALSE(SaveGameConfig(file(), config)) << c.name;
    EXPECT_EQ(ReadFile(file()), c.content) << c.name;
    EXPECT_FALSE(std::filesystem::exists(temporary())) << c.name;
  }

  // Invalid controls in the record: nothing is touched, not even a missing file.
  std::filesystem::remove(file());
  GameConfig invalid;
  // Sensitivity may be at most 10. The record is still at version 0, so its controls are validated
  // even when they would not be written.
  invalid.controls.players[1].sensitivity = 11;
  EXPECT_FALSE(SaveGameConfig(file(), invalid));
  EXPECT_FALSE(std::filesystem::exists(file()));

  // A text that is not UTF-8 (a folder named in bytes) would make a file no
  // start reads again: refused, the file kept.
  const std::string saved = "fullscreen = false\n";
  WriteFile(file(), saved);
  // Walks two string members through a pointer to member, with a fresh record each time so that
  // exactly one text is bad.
  for (std::string GameConfig::*text : {&GameConfig::translation_mod, &GameConfig::custom_game_root}) {
    GameConfig bytes;
    // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte, so the text is invalid.
    bytes.*text = "mods/\xC3\x28";
    EXPECT_FALSE(SaveGameConfig(file(), bytes));
    EXPECT_EQ(ReadFile(file()), saved);
  }
}

TEST_F(ConfigFileTest, FailedWritesLeaveNoTemporary) {
  // The move cannot replace a folder: the temporary was written and is removed again.
  std::filesystem::create_directories(file() / "inside");
  EXPECT_FALSE(SaveGameConfig(file(), GameConfig{}));
  EXPECT_FALSE(std::filesystem::exists(temporary()));
  // The folder that stood in the way must keep its content: cleaning up may remove the temporary
  // and nothing else.
  EXPECT_TRUE(std::filesystem::is_directory(file() / "inside"));

  // The temporary cannot be created in a folder that does not exist.
  std::filesystem::path missing = folder_ / "missing" / "quenmark.toml";
  EXPECT_FALSE(SaveGameConfig(missing, GameConfig{}));
  // A save does not create the parent folder, so a wrong path leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

TEST_F(ConfigFileTest, ExistenceErrorsOtherThanAbsenceAreThrown) {
  // File systems commonly limit one path component to 255 bytes. 300 makes the existence check
  // itself fail, which is different from finding no file.
  std::filesystem::path too_long = folder_ / std::string(300, 'x') / "quenmark.toml";
  GameConfig config;
  try {
    LoadGameConfig(too_long, config);
    FAIL() << "no error";
  } catch (const std::filesystem::filesystem_error& error) {
    // Ties the exception to the existence check, so an error thrown by some later step would not
    // pass.
    EXPECT_NE(std::string(error.what()).find("exists"), std::string::npos) << error.what();
  }
  EXPECT_THROW(SaveGameConfig(too_long, config), std::filesystem::filesystem_error);
}

TEST_F(ConfigFileTest, FailedLoadsLeaveTheRecordUnchanged) {
  GameConfig original = EveryFieldChanged();
  // Most texts begin with fullscreen = true while the record holds false, so a load that applied
  // keys before finding the bad one would be caught. The limits hit include sensitivity 20 above
  // 10, button 3 with two bits set, axis 6 past the last axis 5 and a dead zone of 0.96 above
  // 0.95. The last text has no controls table: mnk_sensitivity feeds the first player's
  // sensitivity, so its NaN fails the load as well.
  const std::string cases[] = {
      "fullscreen = true\nthis is not toml\n",
      "fullscreen = true\n[controls.player1]\nsensitivity = 20\n",
      "fullscreen = true\n[controls]\nversion = 2\n",
      "fullscreen = true\n[controls]\nversion = -1\n",
      "fullscreen = true\n[controls.player1.pad]\nkeybind_a = 'button:3'\n",
      "fullscreen = true\n[controls.player1.pad]\nkeybind_a = 'axis:6+'\n",
      "fullscreen = true\n[controls.player1]\nleft_stick = 0.96\n",
      "fullscreen = true\n[controls.player1]\nrumble_low = nan\n",
      "fullscreen = true\n[controls.player1]\ndevice = 'pad'\n[controls.player3]\ndevice = 'pad'\n",
      "mnk_sensitivity = nan\n",
  };
  for (const std::string& text : cases) {
    WriteFile(file(), text);
    GameConfig config = original;
    EXPECT_FALSE(LoadGameConfig(file(), config)) << text;
    EXPECT_TRUE(config == original) << text;
  }
  // A missing file is an ordinary false, not an exception, and it leaves the record alone too.
  std::filesystem::remove(file());
  GameConfig config = original;
  EXPECT_FALSE(LoadGameConfig(file(), config));
  EXPECT_TRUE(config == original);
}

// A wrong type costs just that key: it keeps its previous value, its dotted path goes into the
// list, and the load still succeeds. A value of the right type that breaks a controls rule fails
// the whole load instead.
TEST_F(ConfigFileTest, WrongTypesAreRefusedByNameAndTheRestLoads) {
  std::vector<std::string> refused;
  GameConfig config = LoadText(
      "fullscreen = 'yes'\n"
      "msaa_samples = 4.5\n"
      "frame_rate = 120\n"
      "log_level = 3\n"
      "launcher_language = 'pt'\n"
      "[controls]\n"
      "version = 1\n"
      "[controls.player2]\n"
      "sensitivity = 'high'\n"
      "left_stick = 0.3\n"
      "keys = { keybind_a = 7, keybind_b = 'Z' }\n",
      &refused);
  EXPECT_TRUE(config.fullscreen);
  EXPECT_EQ(config.msaa_samples, 0);
  EXPECT_EQ(config.log_level, "info");
  EXPECT_EQ(config.frame_rate, 120);
  EXPECT_EQ(config.launcher_language, "pt");
  // The refused 'high' leaves the default 1.0, while left_stick from the same table is taken.
  EXPECT_EQ(config.controls.players[1].sensitivity, 1.0);
  EXPECT_EQ(config.controls.players[1].left_stick, 0.3);
  EXPECT_EQ(config.controls.players[1].keys[0], "Space");
  EXPECT_EQ(config.controls.players[1].keys[1], "Z");
  for (const char* name : {"fullscreen", "msaa_samples", "log_level", "controls.player2.sensitivity",
                           "controls.player2.keys.keybind_a"}) {
    EXPECT_TRUE(Contains(refused, name)) << name;
  }
  // With the five names found above, a size of five also proves that nothing else was reported and
  // nothing twice.
  EXPECT_EQ(refused.size(), 5u);
}

TEST_F(ConfigFileTest, ValueConversions) {
  struct Case {
    std::string text;
    // A plain function pointer is enough because none of the lambdas captures anything.
    bool (*check)(const GameConfig&);
  };
  // A refused value shows as the default. Booleans take any integer, non-zero being true. Integers
  // take booleans and whole floats in range, so 4.0 gives 4, while 4.5 and 3000000000 (above
  // 2147483647) are refused. Doubles take integers they can hold exactly: 9007199254740992 is 2^53
  // and fits, one more does not, so brightness stays 0.5.
  const Case cases[] = {
      {"fullscreen = 0", [](const GameConfig& c) { return !c.fullscreen; }},
      {"fullscreen = 2", [](const GameConfig& c) { return c.fullscreen; }},
      {"show_fps_overlay = 'true'", [](const GameConfig& c) { return !c.show_fps_overlay; }},
      {"msaa_samples = 4.0", [](const GameConfig& c) { return c.msaa_samples == 4; }},
      {"msaa_samples = 4.5", [](const GameConfig& c) { return c.msaa_samples == 0; }},
      {"msaa_samples = 3000000000", [](const GameConfig& c) { return c.msaa_samples == 0; }},
      {"msaa_samples = true", [](const GameConfig& c) { return c.msaa_samples == 1; }},
      {"msaa_samples = 1e300", [](const GameConfig& c) { return c.msaa_samples == 0; }},
      {"msaa_samples = -inf", [](const GameConfig& c) { return c.msaa_samples == 0; }},
      {"msaa_samples = nan", [](const GameConfig& c) { return c.msaa_samples == 0; }},
      {"anisotropic_override = -2147483648", [](const GameConfig& c) { return c.anisotropic_override == INT32_MIN; }},
      {"user_language = -1", [](const GameConfig& c) { return c.user_language == 1; }},
      {"user_language = 4294967295.0", [](const GameConfig& c) { return c.user_language == UINT32_MAX; }},
      {"user_language = 4294967296", [](const GameConfig& c) { return c.user_language == 1; }},
      {"brightness = 1", [](const GameConfig& c) { return c.brightness == 1.0; }},
      {"brightness = 9007199254740993", [](const GameConfig& c) { return c.brightness == 0.5; }},
      {"brightness = -9007199254740992", [](const GameConfig& c) { return c.brightness == -9007199254740992.0; }},
      {"brightness = true", [](const GameConfig& c) { return c.brightness == 0.5; }},
      {"renderer = 'xenos'", [](const GameConfig& c) { return c.renderer == "native"; }},
      {"unlock_fps = true", [](const GameConfig& c) { return c.frame_rate == 60; }},
      {"unlock_fps = 1\nframe_rate = 120", [](const GameConfig& c) { return c.frame_rate == 120; }},
      {"resolution_scale = 2",
       [](const GameConfig& c) {
         // One key sets all three scales. The draw_resolution_scale_x key by itself is ignored, as
         // the next case shows.
         return c.resolution_scale == 2 && c.draw_resolution_scale_x == 2 && c.draw_resolution_scale_y == 2;
       }},
      {"draw_resolution_scale_x = 4", [](const GameConfig& c) { return c.draw_resolution_scale_x == 1; }},
      {"custom_game_root = '/g'\nuser_data_root = '/u'",
       [](const GameConfig& c) { return c.custom_game_root == "/g" && c.user_data_root == "/u"; }},
  };
  for (const Case& c : cases) {
    GameConfig config = LoadText(c.text + "\n");
    EXPECT_TRUE(c.check(config)) << c.text;
  }

  // unlock_fps only fills in a missing frame rate; otherwise it keeps the caller's.
  WriteFile(file(), "unlock_fps = false\n");
  GameConfig config;
  // Not the default 60, so a load that reset the rate would be told apart from one that kept it.
  config.frame_rate = 30;
  ASSERT_TRUE(LoadGameConfig(file(), config));
  EXPECT_EQ(config.frame_rate, 30);
}

TEST_F(ConfigFileTest, ControlsFromLegacyKeys) {
  // An empty file keeps every field and rebuilds the controls from the caller's legacy keys.
  GameConfig caller = EveryFieldChanged();
  // EveryFieldChanged turns the mouse off. It has to be on here for the mouse names to be added to
  // the right stick lists.
  caller.mnk_mouse = true;
  caller.mnk_sensitivity = 25.0;
  WriteFile(file(), "");
  GameConfig config = caller;
  ASSERT_TRUE(LoadGameConfig(file(), config));
  EXPECT_EQ(config.controls.version, 0);
  const controls::Player& first = config.controls.players[0];
  EXPECT_EQ(first.keys[0], caller.keybinds[0]);
  // Slots 16 to 19 are the right stick directions. Slot 16 goes from "K16,Shift+F2" to
  // "K16,Shift+F2,MouseUp", while slot 20 lies past them and stays as it was.
  EXPECT_EQ(first.keys[16], caller.keybinds[16] + ",MouseUp");
  EXPECT_EQ(first.keys[19], caller.keybinds[19] + ",MouseRight");
  EXPECT_EQ(first.keys[20], caller.keybinds[20]);
  // 25.0 is brought down to the upper limit 10, where a controls table holding 25 would fail the
  // load.
  EXPECT_EQ(first.sensitivity, 10.0);
  EXPECT_TRUE(first.mouse);
  // The caller's player had the device "pad-0". It is gone because the controls are rebuilt from
  // defaults and legacy keys, not merged with the old ones.
  EXPECT_TRUE(first.device.empty());
  EXPECT_TRUE(config.controls.players[1] == controls::Player());
  // Puts the caller's controls back so that the comparison covers all the other fields, which an
  // empty file must not change.
  config.controls = caller.controls;
  EXPECT_TRUE(config == caller);

  // The file's own legacy keys, without the mouse.
  config = LoadText("mnk_mouse = false\nmnk_sensitivity = 0.001\nkeybind_rstick_up = 'I'\n");
  EXPECT_EQ(config.controls.players[0].keys[16], "I");
  EXPECT_FALSE(config.controls.players[0].mouse);
  // 0.001 is raised to the lower limit 0.01.
  EXPECT_EQ(config.controls.players[0].sensitivity, 0.01);

  // A controls value that is not a table leaves the legacy controls at version 0.
  config = LoadText("controls = 5\n");
  EXPECT_EQ(config.controls.version, 0);
}

TEST_F(ConfigFileTest, ControlsTable) {
  // The text has no version key: the presence of a controls table alone makes the record version
  // 1.
  GameConfig config = LoadText(
      "keybind_a = 'Legacy'\n"
      "[controls.player1]\n"
      "device = 'auto'\n"
      "device_name = 7\n"
      "left_trigger = 0.5\n"
      "[controls.player1.pad]\n"
      "keybind_a = 'axis:3'\n"
      "keybind_b = 'axis:3-'\n"
      "keybind_x = 'button:16'\n"
      "keybind_y = 'nonsense'\n"
      "keybind_start = 5\n"
      "[controls.player3]\n"
      "mouse = false\n"
      "rumble_high = 0\n"
      "[controls.player3.keys]\n"
      "keybind_back = 'Tab,Q'\n");
  const controls::Config& c = config.controls;
  EXPECT_EQ(c.version, 1);
  EXPECT_EQ(c.players[0].device, "auto");
  EXPECT_EQ(c.players[0].device_name, "");
  EXPECT_EQ(c.players[0].left_trigger, 0.5);
  EXPECT_EQ(c.players[0].keys[0], "Legacy");  // no keys table: the legacy lists stay
  // A readable string that names no valid source unbinds the slot: 'axis:3' lacks its sign and
  // 'nonsense' has no known form. A value of the wrong type, such as the 5 for keybind_start,
  // keeps the default instead.
  EXPECT_EQ(c.players[0].pad[0], (controls::PadSource{controls::kPadNone, 0, 1}));
  EXPECT_EQ(c.players[0].pad[1], (controls::PadSource{controls::kPadAxis, 3, -1}));
  EXPECT_EQ(c.players[0].pad[2], (controls::PadSource{controls::kPadButton, 16, 1}));
  EXPECT_EQ(c.players[0].pad[3], (controls::PadSource{controls::kPadNone, 0, 1}));
  EXPECT_EQ(c.players[0].pad[10], controls::DefaultPadSources()[10]);
  EXPECT_FALSE(c.players[2].mouse);
  EXPECT_EQ(c.players[2].rumble_high, 0.0);
  // A keys table replaces the lists it names. Slot 16 is not named and keeps the default, mouse
  // entry included, even though this player's mouse is off.
  EXPECT_EQ(c.players[2].keys[11], "Tab,Q");
  EXPECT_EQ(c.players[2].keys[16], "Up,MouseUp");
  // The legacy keys go to the first player alone, so a player without a table is all defaults.
  EXPECT_TRUE(c.players[1] == controls::Player());
}

// Kills a writer while it is between writing the temporary and moving it into
// place: the temporary is a pipe that the test reads only partly, so the writer
// is held inside its write with more than a pipe's capacity still to go.
TEST_F(ConfigFileTest, WriterKilledBeforeTheMoveLeavesTheOldFile) {
  GameConfig old_config;
  old_config.frame_rate = 30;
  ASSERT_TRUE(SaveGameConfig(file(), old_config));
  std::string old_text = ReadFile(file());

  GameConfig new_config;
  new_config.frame_rate = 240;
  // 1 << 20 is 1,048,576 bytes against a limit of 4096, so the write must cross the limit well
  // before the save could finish.
  new_config.custom_game_root = std::string(1 << 20, 'g');  // far beyond the writer's file size limit
  // The signal ends the whole process it hits, so the save runs in a child and the test lives on
  // to look at the files.
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The system ends the writer (SIGXFSZ) once its temporary passes 4 KiB: killed in the
    // middle of its write, as a power cut or a crash would end it. No core file.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // Set after the fork, so the limit binds the child and the parent can still write the large
    // file at the end.
    const rlimit small_files{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small_files);
    SaveGameConfig(file(), new_config);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  // Had the save returned, the child would have left through _exit(0) and this check would fail,
  // so the test cannot pass without an interrupted write.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not ended in its write";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(ReadFile(temporary()).rfind(kGameConfigHeader, 0), 0u) << "the writer had started writing";

  // The unfinished text went to the temporary, so the settings file still holds every byte of the
  // earlier save.
  EXPECT_EQ(ReadFile(file()), old_text);
  GameConfig loaded;
  ASSERT_TRUE(LoadGameConfig(file(), loaded));
  EXPECT_EQ(loaded.frame_rate, 30);
  // The next save removes what the killed writer left and replaces the file whole.
  ASSERT_TRUE(SaveGameConfig(file(), new_config));
  EXPECT_FALSE(std::filesystem::exists(temporary()));
  ASSERT_TRUE(LoadGameConfig(file(), loaded));
  EXPECT_EQ(loaded.frame_rate, 240);
}

}  // namespace

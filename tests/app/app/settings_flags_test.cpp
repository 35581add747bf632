/*
 * Checks the application's flags in the vantor registry: how they are described, which texts they
 * accept and how a command line sets them. A flag's value can be reached in two ways: its
 * FLAGS_..._storage_() reference gives it typed, while SetFlagByName and GetFlagByName handle it
 * as text. The tests often write through one and read through the other. The values belong to the
 * process, so the cases share a fixture that resets them.
 */
#include "app/settings_flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <vantor/cvar.h>

namespace {

using vantor::cvar::FlagType;
using vantor::cvar::Lifecycle;

struct Expected {
  const char* name;
  FlagType type;
  const char* category;
  const char* default_text;
  Lifecycle lifecycle;
  const char* description;
};

// The rows stand in the order of registration, which the first test checks, so a new flag goes in
// at its place and not simply at the end. default_text is the text GetFlagByName gives back, hence
// "false" and "0".
const Expected kFlags[] = {
    {"data_root", FlagType::kString, "quenmark/Storage", "", Lifecycle::kSessionOnly,
     "Data folder for this session (--data_root or VANTOR_DATA_ROOT; no automatic legacy import)"},
    {"show_fps_overlay", FlagType::kBool, "quenmark/UI", "false", Lifecycle::kLive,
     "Show FPS and frametime overlay (Settings > Advanced)"},
    {"setup", FlagType::kBool, "quenmark/UI", "false", Lifecycle::kLive,
     "Open the setup screen before the game (also Shift held at the start)"},
    {"show_startup_menu", FlagType::kBool, "quenmark/UI", "true", Lifecycle::kLive,
     "Show the initial menu before the game (Settings > Advanced)"},
    {"check_for_updates", FlagType::kBool, "quenmark/UI", "true", Lifecycle::kLive,
     "Notify when a new release is available"},
    {"crash_reporting", FlagType::kBool, "quenmark/Reporting", "false", Lifecycle::kLive,
     "Allow crash reports and startup timing to be sent to Sentry"},
    {"crash_reporting_asked", FlagType::kBool, "quenmark/Reporting", "false", Lifecycle::kLive,
     "The crash report question at the first start was answered"},
    {"sentry_test", FlagType::kString, "quenmark/Internal", "", Lifecycle::kSessionOnly,
     "Developer verification: error, crash or fatal; requires crash_reporting=true"},
    {"incident_test", FlagType::kString, "quenmark/Internal", "", Lifecycle::kSessionOnly,
     "Disposable-process local capture verification; no game data required"},
    {"restart_wait_pid", FlagType::kUint32, "quenmark/Internal", "0", Lifecycle::kLive,
     "Wait for the previous process during a settings restart"},
    {"dlc_source_path", FlagType::kString, "Content", "dlc", Lifecycle::kLive,
     "Folder scanned for DLC packages to auto-install on launch. If empty or missing, the game runs without DLC."},
};

// The flags live for the process: every case leaves them at their defaults,
// from the default source, for the next.
class ApplicationSettings : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test early, so a half-finished case does not leak its
  // values.
  void TearDown() override { vantor::cvar::ResetFlagsToDefaults(); }
};

TEST_F(ApplicationSettings, ElevenFlagsAreRegisteredInOrderWithTheirDefaults) {
  const std::vector<std::string> names = vantor::cvar::ListFlags();
  // -1 lets the first flag stand at position 0. Positions need only rise: 3, 7, 8 would pass, so
  // other flags may lie between these.
  std::ptrdiff_t previous = -1;
  for (const Expected& expected : kFlags) {
    SCOPED_TRACE(expected.name);
    const vantor::cvar::FlagEntry* entry = vantor::cvar::GetFlagInfo(expected.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, expected.type);
    EXPECT_EQ(entry->category, expected.category);
    EXPECT_EQ(entry->description, expected.description);
    EXPECT_EQ(entry->default_text, expected.default_text);
    EXPECT_EQ(entry->lifecycle, expected.lifecycle);
    // No range and no list of choices is registered, so the type alone limits a value.
    EXPECT_FALSE(entry->min.has_value());
    EXPECT_FALSE(entry->max.has_value());
    EXPECT_TRUE(entry->allowed.empty());
    EXPECT_EQ(vantor::cvar::GetFlagByName(expected.name), expected.default_text);
    const auto position = std::find(names.begin(), names.end(), expected.name) - names.begin();
    EXPECT_GT(position, previous);
    previous = position;
  }
  EXPECT_EQ(FLAGS_dlc_source_path_storage_(), "dlc");
  EXPECT_TRUE(FLAGS_show_startup_menu_storage_());
  EXPECT_TRUE(FLAGS_check_for_updates_storage_());
  EXPECT_EQ(FLAGS_restart_wait_pid_storage_(), 0u);
}

// Only "1", "yes" and "true", spelled exactly so, turn the flag on here. The other texts are no
// error: "on" or "TRUE" is accepted as well and stores false.
TEST_F(ApplicationSettings, BooleanTexts) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},     {"yes", true},   {"true", true},  {"TRUE", false}, {"True", false}, {"on", false},
      {"0", false},    {"", false},     {" true", false}, {"true ", false}, {"Yes", false}, {"false", false},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    // Starting from the opposite value proves that the call wrote.
    FLAGS_show_fps_overlay_storage_() = !value;
    EXPECT_TRUE(vantor::cvar::SetFlagByName("show_fps_overlay", text));
    EXPECT_EQ(FLAGS_show_fps_overlay_storage_(), value);
    EXPECT_EQ(vantor::cvar::GetFlagByName("show_fps_overlay"), value ? "true" : "false");
  }
  FLAGS_show_fps_overlay_storage_() = false;
}

TEST_F(ApplicationSettings, ProcessToWaitFor) {
  struct Case {
    const char* text;
    bool accepted;
    std::uint32_t value;  // the stored value afterwards (the previous 555 when refused)
  };
  // Reading takes the leading digits and stops at the first other character, so "123abc" gives
  // 123. Without a digit at the front, as with a sign or a space, the text is refused, and so is
  // 4294967296, one more than 32 bits hold. A refusal leaves the old value untouched.
  const Case cases[] = {
      {"123abc", true, 123},        {"123", true, 123},      {"4294967295", true, 4294967295u},
      {"0", true, 0},               {"007", true, 7},        {"-1", false, 555},
      {"", false, 555},             {"4294967296", false, 555}, {" 12", false, 555},
      {"+12", false, 555},          {"abc", false, 555},     {"99999999999999999999", false, 555},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FLAGS_restart_wait_pid_storage_() = 555;
    EXPECT_EQ(vantor::cvar::SetFlagByName("restart_wait_pid", c.text), c.accepted);
    EXPECT_EQ(FLAGS_restart_wait_pid_storage_(), c.value);
  }
  FLAGS_restart_wait_pid_storage_() = 4294967295u;
  EXPECT_EQ(vantor::cvar::GetFlagByName("restart_wait_pid"), "4294967295");
  FLAGS_restart_wait_pid_storage_() = 0;
  EXPECT_EQ(vantor::cvar::GetFlagByName("restart_wait_pid"), "0");
}

TEST_F(ApplicationSettings, TextsAreStoredUnchanged) {
  // An empty text is a value of its own and does not bring back the default "dlc".
  EXPECT_TRUE(vantor::cvar::SetFlagByName("dlc_source_path", ""));
  EXPECT_EQ(FLAGS_dlc_source_path_storage_(), "");
  EXPECT_TRUE(vantor::cvar::SetFlagByName("data_root", "  /tmp/Ünïcode folder "));
  EXPECT_EQ(FLAGS_data_root_storage_(), "  /tmp/Ünïcode folder ");
  EXPECT_EQ(vantor::cvar::GetFlagByName("data_root"), "  /tmp/Ünïcode folder ");
  FLAGS_data_root_storage_().clear();
  FLAGS_dlc_source_path_storage_() = "dlc";
}

TEST_F(ApplicationSettings, CommandLineSetsTheFlags) {
  // The first entry is the program's name and is not among the positional arguments returned.
  const std::vector<std::string> arguments = {"quenmark", "--crash_reporting=yes", "--incident_test=fixture",
                                              "--restart_wait_pid=42", "positional"};
  const std::vector<std::string> positional = vantor::cvar::Init(arguments);
  EXPECT_EQ(positional, std::vector<std::string>{"positional"});
  EXPECT_TRUE(FLAGS_crash_reporting_storage_());
  EXPECT_EQ(FLAGS_incident_test_storage_(), "fixture");
  EXPECT_EQ(FLAGS_restart_wait_pid_storage_(), 42u);
  // The source is recorded with the value; the restart arguments depend on it to tell a log file
  // given at the start from a configured one.
  EXPECT_EQ(vantor::cvar::GetFlagSource("crash_reporting"), vantor::cvar::Source::kCommandLine);
}

}  // namespace

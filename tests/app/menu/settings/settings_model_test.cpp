// The settings model on real files: the first start's controls upgrade, loads
// that fail, the menu options' readings, what a save keeps and what a failed
// save leaves behind. An outside TOML reader (python3's tomllib) checks what a
// save wrote.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "menu/settings/settings.h"
#include "outside_toml.h"

namespace quenmark::menu {
namespace {

namespace fs = std::filesystem;

// Binary mode gives the bytes as they are on disk, so a test can claim a file was left untouched.
// A file that cannot be opened reads as an empty string.
std::string Read(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using testing::Tomllib;

class SettingsModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix gives each test a folder of its own, so a file left by one test is not
    // taken for a later one's first start.
    folder_ = fs::temp_directory_path() / ("quenmark-settings-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing, so a cleanup
    // that fails does not fail the test.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path File() const { return folder_ / "quenmark.toml"; }

  fs::path folder_;
  Settings settings_;
};

TEST_F(SettingsModel, AFirstStartWithTheNativeRendererWritesTheUpgradedControls) {
  // The empty third argument names no settings file; config_path then becomes quenmark.toml in the
  // folder given first.
  settings_.Initialize(folder_, true, {});
  EXPECT_FALSE(settings_.load_failed);
  EXPECT_EQ(settings_.config_path, File());
  ASSERT_TRUE(fs::exists(File()));
  EXPECT_EQ(Tomllib(File(), "d['controls']['version']"), "1");
  EXPECT_EQ(Tomllib(File(), "d['bind_game_menu']"), "'F1'");
  EXPECT_EQ(Tomllib(File(), "d['game_menu_chord']"), "'Back+Start'");
  EXPECT_EQ(Tomllib(File(), "d['show_shader_indicator']"), "True");
  // The two copies part here: config holds the upgraded controls that were written, version 1,
  // while active still has version 0.
  EXPECT_EQ(settings_.config.controls.version, 1);
  EXPECT_EQ(settings_.active.controls.version, 0);
  EXPECT_FALSE(fs::exists(settings_.WorkFile()));
}

TEST_F(SettingsModel, AFirstStartWithoutTheNativeRendererWritesNothing) {
  // With false there is no upgrade to store, so the absent file stays absent and the controls keep
  // version 0.
  settings_.Initialize(folder_, false, {});
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(settings_.config.controls.version, 0);
}

TEST_F(SettingsModel, AFileThatDoesNotParseIsNeverReplaced) {
  // The first two lines are good TOML and the third is not. The menu key must still read F1, not
  // F2: nothing of the menu options is taken from the part before the error.
  const std::string broken = "vsync = true\nbind_game_menu = \"F2\"\nthis is = = not toml\n";
  Write(File(), broken);
  settings_.Initialize(folder_, true, {});
  EXPECT_TRUE(settings_.load_failed);
  EXPECT_EQ(settings_.menu.bind_game_menu, "F1");
  // load_failed blocks both ways of saving. Were one to go through, it would put default values in
  // place of a file the player could still repair.
  EXPECT_FALSE(settings_.Save(settings_.config));
  EXPECT_FALSE(settings_.SaveCrashReportingAnswer(true));
  EXPECT_EQ(Read(File()), broken);
  EXPECT_FALSE(fs::exists(settings_.WorkFile()));
}

// A stored menu key the key capture would refuse (an older build took some of them)
// gives the default key, and what was refused is said with its value.
TEST_F(SettingsModel, MenuOptionsReadings) {
  const struct {
    const char* file;
    const char* key;
    const char* chord;
    bool indicator;
    const char* refused;  // the start of the refusal, empty when the key is taken
  } cases[] = {
      {"", "F1", "Back+Start", true, ""},
      {"bind_game_menu = \"Nope\"\n", "F1", "Back+Start", true, "bind_game_menu 'Nope' is not used: it names no key"},
      {"bind_game_menu = \"F2\"\ngame_menu_chord = \"LB+RB\"\n", "F2", "LB+RB", true, ""},
      {"bind_game_menu = 7\ngame_menu_chord = false\n", "F1", "Back+Start", true, ""},
      {"bind_game_menu = 'Down'\n", "F1", "Back+Start", true,
       "bind_game_menu 'Down' is not used: the program or the menus use that key; F1 opens the menu"},
      {"bind_game_menu = 'Escape'\n", "F1", "Back+Start", true, "bind_game_menu 'Escape' is not used: the program"},
      {"bind_game_menu = 'F11'\n", "F1", "Back+Start", true, "bind_game_menu 'F11' is not used: the program"},
      {"bind_game_menu = 'Home'\n", "F1", "Back+Start", true, "bind_game_menu 'Home' is not used: the program"},
      {"bind_game_menu = 'RMB'\n", "F1", "Back+Start", true, "bind_game_menu 'RMB' is not used: a mouse button"},
      {"bind_game_menu = 'F12'\n", "F12", "Back+Start", true, ""},
      {"show_shader_indicator = 0\n", "F1", "Back+Start", false, ""},
      {"show_shader_indicator = 2\n", "F1", "Back+Start", true, ""},
      {"show_shader_indicator = \"x\"\n", "F1", "Back+Start", true, ""},
      {"show_shader_indicator = false\n", "F1", "Back+Start", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Write(File(), c.file);
    // A fresh Settings for each case keeps an earlier reading out of this one. The path is passed
    // explicitly here, where other tests leave it empty.
    Settings settings;
    settings.Initialize(folder_, false, File());
    EXPECT_EQ(settings.menu.bind_game_menu, c.key);
    EXPECT_EQ(settings.menu.game_menu_chord, c.chord);
    EXPECT_EQ(settings.menu.show_shader_indicator, c.indicator);
    EXPECT_EQ(settings.active_menu.bind_game_menu, c.key);
    // The text set beforehand shows that a reading without a refusal clears the string: for F2 it
    // has to end up empty, not "left from before".
    std::string refused = "left from before";
    ASSERT_TRUE(ReadMenuOptions(c.file, &refused));
    // rfind from position 0 matches at the start alone, so this tests for a prefix. An empty
    // prefix matches any text, which is why the next line also compares emptiness.
    EXPECT_EQ(refused.rfind(c.refused, 0), 0u) << refused;
    EXPECT_EQ(refused.empty(), *c.refused == '\0') << refused;
  }
}

TEST_F(SettingsModel, ASaveKeepsForeignKeysButNotComments) {
  Write(File(), "# a note of the player\nkeep_me = \"yes\"\nbind_game_menu = \"F2\"\n");
  settings_.Initialize(folder_, false, {});
  GameConfig candidate = settings_.config;
  candidate.vsync = false;
  // The menu options are not part of the candidate: Save takes them from settings_.menu, and the
  // game's values, such as vsync, from its argument.
  settings_.menu.show_shader_indicator = false;
  ASSERT_TRUE(settings_.Save(candidate));
  EXPECT_EQ(Tomllib(File(), "d['keep_me']"), "'yes'");
  EXPECT_EQ(Tomllib(File(), "d['vsync']"), "False");
  EXPECT_EQ(Tomllib(File(), "d['bind_game_menu']"), "'F2'");
  EXPECT_EQ(Tomllib(File(), "d['show_shader_indicator']"), "False");
  EXPECT_EQ(Read(File()).find('#'), std::string::npos) << Read(File());
  // Save changes no member: the model follows only its caller.
  EXPECT_TRUE(settings_.config.vsync);
}

TEST_F(SettingsModel, AFailedSaveRemovesTheWorkFileAndLeavesTheFile) {
  Write(File(), "keep_me = \"yes\"\n");
  settings_.Initialize(folder_, false, {});
  // A work file left by an earlier run is replaced by a good save ...
  Write(settings_.WorkFile(), "left over");
  ASSERT_TRUE(settings_.Save(settings_.config));
  EXPECT_FALSE(fs::exists(settings_.WorkFile()));
  // ... and removed by a failed one: the file stopped parsing after the load.
  const std::string broken = "keep_me = \"yes\"\n[[[\n";
  Write(File(), broken);
  Write(settings_.WorkFile(), "left over");
  // The load went well, so load_failed does not stop this save. It fails on the file's present
  // content, and that content has to survive byte for byte.
  EXPECT_FALSE(settings_.Save(settings_.config));
  EXPECT_EQ(Read(File()), broken);
  EXPECT_FALSE(fs::exists(settings_.WorkFile()));
}

TEST_F(SettingsModel, TheCrashReportingAnswerIsSavedUnlessALiveChangeIsPending) {
  settings_.Initialize(folder_, false, {});
  // A pending candidate has not been answered yet, so the crash reporting answer is refused, and
  // with no file to begin with none is created.
  settings_.pending = settings_.config;
  EXPECT_FALSE(settings_.SaveCrashReportingAnswer(true));
  EXPECT_FALSE(fs::exists(File()));
  settings_.pending.reset();
  ASSERT_TRUE(settings_.SaveCrashReportingAnswer(true));
  EXPECT_EQ(Tomllib(File(), "(d['crash_reporting'], d['crash_reporting_asked'])"), "(True, True)");
  // The answer also goes into active, and edited_keys stays empty, so it does not count as an edit
  // made in the panel.
  EXPECT_TRUE(settings_.active.crash_reporting && settings_.active.crash_reporting_asked);
  EXPECT_TRUE(settings_.edited_keys.empty());
}

}  // namespace
}  // namespace quenmark::menu

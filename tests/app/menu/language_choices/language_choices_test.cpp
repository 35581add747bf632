// The game-language options over a mods folder built by each case: built-in
// languages, the custom one, installed mods in their order, folders left out.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "menu/language_choices/language_choices.h"
#include "menu/texts.h"

namespace quenmark::menu {
namespace {

namespace fs = std::filesystem;

class LanguageChoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected labels are English, so the menu language is fixed first.
    SetLanguageCode("en");
    mods_ = fs::temp_directory_path() / ("quenmark-languages-" + std::to_string(std::random_device{}()));
    fs::create_directories(mods_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up cannot end the test
    // run.
    fs::remove_all(mods_, ignored);
  }
  // A translation mod with one text; `name` may be empty.
  void Install(const std::string& folder, const std::string& name, const std::string& texts = R"({"100": "x"})") {
    const fs::path mod = mods_ / folder;
    fs::create_directories(mod);
    std::ofstream(mod / "mod.toml") << "[mod]\ntype = \"translation\"\nbase_language = \"en\"\nname = \"" << name
                                    << "\"\nversion = \"1\"\ntexts = \"texts.json\"\n";
    std::ofstream(mod / "texts.json") << texts;
  }
  static std::vector<std::string> Labels(const LanguageChoiceList& list) {
    std::vector<std::string> labels;
    for (const LanguageChoice& choice : list.choices) labels.push_back(choice.label);
    return labels;
  }

  fs::path mods_;
};

const std::vector<std::string> kBuiltIn = {"English", "French", "German", "Spanish", "Italian"};

TEST_F(LanguageChoicesTest, BuiltInAndCustomLanguages) {
  // The list position does not follow the language number: 4 is French at index 1. A number
  // without a built-in entry, such as 2, adds a sixth choice at index 5 that carries the number.
  // The largest 32-bit value shows that it is printed unsigned.
  const struct {
    uint32_t user_language;
    int32_t index;
    const char* custom;
  } cases[] = {{1, 0, nullptr}, {4, 1, nullptr}, {6, 4, nullptr}, {2, 5, "Custom (2)"}, {4294967295u, 5, "Custom (4294967295)"}};
  for (const auto& c : cases) {
    GameConfig config;
    config.user_language = c.user_language;
    // A folder that does not exist must scan as no mods, not as an error.
    const LanguageChoiceList list = LanguageChoices(config, ScanTranslationMods(mods_ / "missing"));
    std::vector<std::string> expected = kBuiltIn;
    if (c.custom) expected.push_back(c.custom);
    EXPECT_EQ(Labels(list), expected) << c.user_language;
    EXPECT_EQ(list.index, c.index) << c.user_language;
    EXPECT_EQ(list.choices[list.index].user_language, c.user_language);
  }
}

// Labels are sorted by byte value, so capitals come before lower case: Zulu stands ahead of alpha.
// Equal labels are ordered by folder name, where the hyphen of a-same sorts before b_same. A mod
// without a name is listed under its folder's name.
TEST_F(LanguageChoicesTest, InstalledModsFollowInOrderAndTheConfiguredOneIsSelected) {
  Install("ptbr", "Português");
  Install("z1", "alpha");
  Install("z2", "Zulu");
  Install("b_same", "Same");
  Install("a-same", "Same");
  Install("unnamed", "");
  // Left out because it has no texts.
  Install("empty", "Empty", "{}");
  // Left out because of the blank in the folder name; the mod itself is complete.
  Install("has blank", "Blank");
  // A folder name of 81 characters is refused and the next one, with 80, is accepted, which pins
  // the limit.
  Install(std::string(81, 'a'), "Long");
  Install(std::string(80, 'b'), "Eighty");
  std::ofstream(mods_ / "file") << "not a folder";

  GameConfig config;
  config.translation_mod = "ptbr";
  const LanguageChoiceList list = LanguageChoices(config, ScanTranslationMods(mods_));
  std::vector<std::string> expected = kBuiltIn;
  for (const char* label : {"Eighty", "Português", "Same", "Same", "Zulu", "alpha", "unnamed"}) expected.push_back(label);
  ASSERT_EQ(Labels(list), expected);
  EXPECT_EQ(list.choices[7].translation_mod, "a-same");
  EXPECT_EQ(list.choices[8].translation_mod, "b_same");
  // Five built-in languages take 0 to 4 and Eighty takes 5, so ptbr is at 6.
  EXPECT_EQ(list.index, 6);

  GameConfig chosen = config;
  // Choosing a built-in language must also clear the mod, or the configured mod would stay
  // selected.
  ApplyLanguageChoice(chosen, list.choices[2]);
  EXPECT_EQ(chosen.user_language, 3u);
  EXPECT_EQ(chosen.translation_mod, "");
  // Set to something other than English first, so that the next choice visibly resets the language
  // to 1, the mod's English base.
  chosen.user_language = 5;
  ApplyLanguageChoice(chosen, list.choices[6]);
  EXPECT_EQ(chosen.user_language, 1u);
  EXPECT_EQ(chosen.translation_mod, "ptbr");
}

// A mod's name is shown in one row: at most 127 bytes, never half a character.
TEST_F(LanguageChoicesTest, LongModNamesAreCutWithoutSplittingACharacter) {
  // The limit counts bytes, not characters. In "straddles" a two-byte character would end at byte
  // 128, so it is dropped whole and 126 bytes remain. In "fits" a three-byte character ends
  // exactly at 127 and stays, and only the d after it goes.
  const struct {
    const char* folder;
    std::string name, label;
  } cases[] = {
      {"long", std::string(3000, 'n'), std::string(127, 'n')},
      {"straddles", std::string(126, 'a') + "\xC3\xA9" + "b", std::string(126, 'a')},
      {"fits", std::string(124, 'c') + "\xE2\x82\xAC" + "d", std::string(124, 'c') + "\xE2\x82\xAC"},
      {"whole", std::string(127, 'e'), std::string(127, 'e')},
  };
  for (const auto& c : cases) Install(c.folder, c.name);
  const LanguageChoiceList list = LanguageChoices(GameConfig{}, ScanTranslationMods(mods_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Looked up by folder, because sorting by label moves the mods away from the order of the
    // cases.
    const auto found = std::find_if(list.choices.begin(), list.choices.end(),
                                    [&](const LanguageChoice& choice) { return choice.translation_mod == c.folder; });
    ASSERT_NE(found, list.choices.end());
    EXPECT_EQ(found->label, c.label);
  }
}

// With the configured mod absent the selection falls back to the language number: 3 is German, at
// index 2.
TEST_F(LanguageChoicesTest, AModThatIsNotInstalledSelectsTheLanguage) {
  GameConfig config;
  config.user_language = 3;
  config.translation_mod = "gone";
  EXPECT_EQ(LanguageChoices(config, {}).index, 2);
}

}  // namespace
}  // namespace quenmark::menu

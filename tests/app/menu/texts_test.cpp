/*
 * Checks the menu's translated texts: choosing a language by code, looking texts up by number or
 * key, replacing strings that start with an at sign, and filling a marker. The lookups follow one
 * shared current language, so the fixture puts English back after each test and a test that
 * expects English text can rely on it. The table test reads the rows directly, language by
 * language, instead of going through the lookups.
 */
#include "menu/texts.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace quenmark::menu {
namespace {

class TextsTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLanguageCode("en"); }
};

TEST_F(TextsTest, LanguageCodesSelectTheirRowAndEverythingElseIsEnglish) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"en", 0}, {"pt_BR", 1}, {"pt", 1}, {"pt-BR", 1}, {"fr", 2}, {"de", 3}, {"es", 4}, {"it", 5}, {"ru", 6},
      {"", 0},   {"PT", 0},    {"DE", 0}, {"pt_br", 0}, {"en-US", 0}, {"xx", 0}};
  for (const auto& [code, index] : cases) {
    // Starting from Russian, row 6, makes the fall back to English visible: a call that ignored an
    // unknown code would leave 6, not 0.
    SetLanguageCode("ru");
    SetLanguageCode(code);
    EXPECT_EQ(CurrentLanguage(), index) << code;
  }
  EXPECT_STREQ(Languages()[6].native_name, "Русский");
}

TEST_F(TextsTest, LookupsByIdAndKey) {
  SetLanguageCode("de");
  EXPECT_STREQ(TextFor(1), "SPIELEN");
  // 248 is the first number past the table: the 465 rows counted further down, less 142 key rows
  // and 75 controls rows, leave numbers 0 to 247.
  EXPECT_STREQ(TextFor(248), "");
  SetLanguageCode("ru");
  EXPECT_STREQ(TextForKey("close-pad"), "B  Закрыть");
  SetLanguageCode("en");
  EXPECT_STREQ(TextFor(1), "PLAY");
  EXPECT_STREQ(TextForKey("settings"), TextFor(2));
  EXPECT_STREQ(TextForKey("dlc"), TextFor(61));
  EXPECT_STREQ(TextForKey("setup-play"), "PLAY");
  EXPECT_STREQ(TextForKey("close-pad"), "B  Close");
  EXPECT_STREQ(ControlsTextFor("c-none"), "None");
  // An unknown key gives null here but an empty string from TextForKey, so a caller of this lookup
  // has to test for null.
  EXPECT_EQ(ControlsTextFor("none"), nullptr);
  EXPECT_STREQ(TextForKey("none"), "");
  EXPECT_STREQ(TextForKey("Settings"), "");
}

TEST_F(TextsTest, TranslateStringReplacesOnlyAtTexts) {
  TextSystem system;
  struct Case {
    std::string input;
    std::string out;
    int result;
  };
  const std::vector<Case> cases = {
      {"@", "", 1}, {"@ quit", "", 1}, {"quit", "quit", 0}, {"@quit", "QUIT", 1}, {"", "", 0}};
  for (const Case& c : cases) {
    // The old content shows that the output is overwritten even when the result is 0 and the input
    // passes through unchanged.
    std::string translated = "stale";
    EXPECT_EQ(system.TranslateString(translated, c.input), c.result) << c.input;
    EXPECT_EQ(translated, c.out) << c.input;
  }
}

// Every marker a row carries: printf markers, named markers and line breaks.
std::multiset<std::string> Markers(const std::string& text) {
  static const std::regex marker(R"(%[0-9.]*[sud]|\{[a-z]+\}|\n)");
  // A multiset keeps repeats but forgets order, so a translation may move its markers but not drop
  // or double one.
  std::multiset<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), marker); it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

TEST_F(TextsTest, EveryRowHasSevenTextsWithTheSameMarkers) {
  size_t rows = 0;
  auto check = [&rows](const std::string& row, const char* const* texts) {
    ++rows;
    const auto english = Markers(texts[0]);
    for (uint32_t language = 0; language < kLanguageCount; ++language) {
      ASSERT_NE(texts[language], nullptr) << row;
      EXPECT_STRNE(texts[language], "") << row << " language " << language;
      EXPECT_EQ(Markers(texts[language]), english) << row << " language " << language;
    }
  };
  for (uint32_t id = 0; id < kTextIdCount; ++id) {
    // Number texts are stored by language first, so one row is gathered across the languages
    // before the check.
    const char* texts[kLanguageCount];
    for (uint32_t language = 0; language < kLanguageCount; ++language) texts[language] = tables::kIdTexts[language][id];
    check("id " + std::to_string(id), texts);
  }
  for (size_t i = 0; i < tables::kKeyTextsCount; ++i) check(tables::kKeyTexts[i].key, tables::kKeyTexts[i].texts);
  for (size_t i = 0; i < tables::kControlsTextsCount; ++i) {
    // A reverse search from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(std::string(tables::kControlsTexts[i].key).rfind("c-", 0), 0u);
    check(tables::kControlsTexts[i].key, tables::kControlsTexts[i].texts);
  }
  EXPECT_EQ(tables::kKeyTextsCount, 142u);
  EXPECT_EQ(tables::kControlsTextsCount, 75u);
  EXPECT_EQ(rows, 465u);
  // These rows read the same in all languages; the loop starts at 1 because language 0 is the
  // English they are compared with.
  for (uint32_t id : {0u, 8u, 9u, 15u, 26u, 61u, 138u}) {
    for (uint32_t language = 1; language < kLanguageCount; ++language) {
      EXPECT_STREQ(tables::kIdTexts[language][id], tables::kIdTexts[0][id]) << id;
    }
  }
}

TEST_F(TextsTest, FillMarkerReplacesOnlyTheExpectedMarker) {
  EXPECT_EQ(FillMarker("Compiling %u shaders", "%u", "12"), "Compiling 12 shaders");
  EXPECT_EQ(FillMarker("%s %u %d", "%u", "7"), "%s 7 %d");
  EXPECT_EQ(FillMarker("no marker", "%u", "7"), "no marker");
}

}  // namespace
}  // namespace quenmark::menu

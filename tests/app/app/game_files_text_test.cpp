/*
 * Checks the texts built from a game file report: which names are listed, when the rest is
 * counted, and which text a key selects.
 */
#include "app/game_files_text.h"

#include <gtest/gtest.h>

namespace quenmark {
namespace {

TEST(GameFilesTextTest, NamesUpToTheLimitThenTheRestCounted) {
  game_files::Report report;
  report.checked = 102;
  // Nine damaged files and one missing make ten, so a limit of 3 leaves "+7" and a limit of 8
  // leaves "+2", with gone.bin among those counted.
  for (int i = 0; i < 9; ++i) report.damaged.push_back("d" + std::to_string(i));
  report.missing.push_back("gone.bin");
  const struct {
    const char* key;
    size_t limit;
    const char* text;
  } cases[] = {
      {"game-files-setup", 3, "Damaged or modified files: d0, d1, d2 (+7). The game may crash when it uses them."},
      {"game-files-intact-help", 8, "All 102 files of your game copy match the original disc."},
      {"game-files-setup-other", 3, "Files of another version of the game: if it crashes, test with an original copy."},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGameFilesText(report, c.key, c.limit), c.text) << c.key;
  const std::string notice = FormatGameFilesText(report, "game-files-damaged-help", 8);
  EXPECT_NE(notice.find(": d0, d1, d2, d3, d4, d5, d6, d7 (+2). "), std::string::npos) << notice;
  // Two names remain, under the limit of 8.
  report.damaged.resize(2);
  report.missing.clear();
  EXPECT_NE(FormatGameFilesText(report, "game-files-damaged-help", 8).find(": d0, d1. "), std::string::npos)
      << "no suffix within the limit";
}

}  // namespace
}  // namespace quenmark

// The title's world load and object update through the real program: the
// world is logged, a sound object chain is updated silently, and a damaged,
// cyclic chain (QUENMARK_STANDIN_MUTATE) is reported once and skipped while
// the title runs on to its end.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "program_runner.h"
#include "xvfb_display.h"

namespace {

using quenmark::testing::Outcome;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ReadText;
using quenmark::testing::RunProgram;
using quenmark::testing::TestFolder;

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(TitleGuardsProgram, TheWorldLoadIsLoggedAndACyclicChainIsSkipped) {
  struct Case {
    const char* name;
    std::optional<std::string> mutation;
    std::size_t cycle_reports;
  };
  const Case cases[] = {{"a sound chain", std::nullopt, 0}, {"a cyclic chain", "object-cycle", 1}};
  // The title presents its frames: a private X server gives it a window.
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    ProgramOptions options;
    options.environment = {{"HOME", folder.path.string()}, {"QUENMARK_STANDIN_MUTATE", c.mutation}};
    const Outcome outcome =
        RunProgram({QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER, "--data_root=" + (folder.path / "data").string(),
                    "--log_file=" + (folder.path / "quenmark.log").string()},
                   folder.path / "output.txt", options);
    const std::string log = ReadText(folder.path / "quenmark.log");
    EXPECT_EQ(outcome.code, 0) << ReadText(folder.path / "output.txt");
    EXPECT_EQ(Count(log, "[quenmark] Loading world: 0x00010003"), 1u) << log;
    EXPECT_EQ(Count(log, "[quenmark] object link cycle at 8266AE68"), c.cycle_reports) << log;
    if (c.cycle_reports != 0) {
      EXPECT_EQ(Count(log, "[quenmark] object link cycle at 8266AE68 (#1), update skipped: 820A0100(00400000) -> "
                           "820A0140(00400000) -> 820A0180(00400000) -> 820A0100 again"),
                1u);
    }
    EXPECT_NE(log.find("Execution complete"), std::string::npos) << log;
  }
}

}  // namespace

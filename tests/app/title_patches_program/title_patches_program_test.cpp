// The stand-in title boots with the intro videos skipped and a translation mod
// in the data folder, and with the ultra-wide factor under the runtime's own
// renderer; the log shows each patch at work and the program exits 0.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program_runner.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::Outcome;
using quenmark::testing::ReadText;
using quenmark::testing::RunProgram;

// Moves on by one character after a hit, so overlapping matches count as well.
size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Gives each test its own X display and scratch folder, and runs the real program as a child
// process whose log is the evidence.
class TitlePatchesProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    // The random suffix keeps runs at the same time, and leftovers of an earlier one, out of each
    // other's way.
    folder_ = fs::temp_directory_path() / ("quenmark-patches-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_ / "data" / "mods" / "demo");
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code error;
    fs::remove_all(folder_, error);
  }
  // Runs the program with the extra settings; answers its log.
  std::string Run(const std::vector<std::string>& settings) {
    std::vector<std::string> arguments = {QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER,
                                          "--data_root=" + (folder_ / "data").string(),
                                          "--log_file=" + (folder_ / "quenmark.log").string()};
    // The test's settings follow the fixed arguments on the command line.
    arguments.insert(arguments.end(), settings.begin(), settings.end());
    const Outcome outcome = RunProgram(arguments, folder_ / "output.txt");
    const std::string log = ReadText(folder_ / "quenmark.log");
    // A program that did not exit by itself is explained by its console output, a wrong exit code
    // by its log.
    EXPECT_TRUE(outcome.exited) << ReadText(folder_ / "output.txt");
    EXPECT_EQ(outcome.code, 0) << log;
    EXPECT_NE(log.find("Execution complete"), std::string::npos) << log;
    return log;
  }

  vantor::test::XvfbDisplay display_;
  fs::path folder_;
};

TEST_F(TitlePatchesProgram, SkipsTheIntroVideosAndTranslatesTheTextTables) {
  const fs::path mod = folder_ / "data" / "mods" / "demo";
  // The stream is a temporary, so the file is closed at the end of the statement, before the
  // program reads it.
  std::ofstream(mod / "mod.toml") << "[mod]\ntype = \"translation\"\nbase_language = \"en\"\nname = \"Demo\"\n"
                                     "version = \"1.0\"\n";
  // Four IDs over two tables: 100, 101 and 102 belong to AB00018A, 200 to 5400047A. The tag in 101
  // does not match the original's, so that text is refused while its neighbours are still
  // replaced.
  std::ofstream(mod / "textos.json")
      << R"({"100": "Beginnen", "101": "Optionen <x>", "102": "Punkte: %1 <icon>", "200": "Weiter für 5 €"})";
  const std::string log = Run({"--translation_mod=demo", "--user_language=1", "--skip_intro_videos=true"});
  EXPECT_EQ(Count(log, "[quenmark] intro video skipped:"), 3u) << log;
  EXPECT_EQ(Count(log, "[quenmark] intro video skipped: game:\\media\\halvane.bik"), 1u) << log;
  EXPECT_EQ(Count(log, "[translation] loaded Demo (demo) with 4 text IDs"), 1u) << log;
  EXPECT_EQ(Count(log, "[translation] original text retained: resource=AB00018A id=101: Engine tags changed"), 1u);
  EXPECT_EQ(Count(log, "table rebuilt: resource=AB00018A replaced=2 rejected=1"), 1u) << log;
  EXPECT_EQ(Count(log, "table rebuilt: resource=5400047A replaced=1 rejected=0"), 1u) << log;
  // One release for each of the two rebuilt tables.
  EXPECT_EQ(Count(log, "[translation] temporary released: resource="), 2u) << log;
  EXPECT_EQ(Count(log, "[quenmark] save thumbnail captured: thumbnail "), 1u) << log;
}

TEST_F(TitlePatchesProgram, WidensTheProjectionUnderTheRuntimesRenderer) {
  // The expected factor is the inverse of the aspect: 1 / 2.3889 = 0.418603.
  const std::string log = Run({"--renderer=xenos", "--ultrawide_target_aspect=2.3889"});
  EXPECT_EQ(Count(log, "[quenmark] ultrawide: projection factor updated to 0.418603 (target aspect 2.3889)"), 1u)
      << log;
}

TEST_F(TitlePatchesProgram, LeavesTheProjectionToTheNativeRenderer) {
  // With no renderer named the native one runs, which reports the setting as unused and leaves the
  // factor alone.
  const std::string log = Run({"--ultrawide_target_aspect=2.3889"});
  EXPECT_EQ(Count(log, "[quenmark] ultrawide_target_aspect is not used by the native renderer (16:9)"), 1u) << log;
  EXPECT_EQ(Count(log, "projection factor updated"), 0u);
}

}  // namespace

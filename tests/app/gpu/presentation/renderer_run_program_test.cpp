// Stand-in runs of the real program on a private X server with the validation
// layer watching, each ending when the title has run its frames: what the
// journal says about the renderer's swap clock and what the draws and the
// swap's own steps did with it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../host/journal_lines.h"
#include "program_run.h"
#include "test_support.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using incident_tests::ReadFile;
using incident_tests::RunCommand;
using incident_tests::ShellQuote;

using incident_tests::ProgramRun;

// The program as a player starts it (its skip census kept); the title ends
// after `frames` frames. `environment` and `arguments` are added to the run's own.
ProgramRun RunProgram(const fs::path& folder, int frames, const std::string& environment = "",
               const std::vector<std::string>& arguments = {}) {
  const fs::path journal = folder / "journal.jsonl";
  fs::create_directories(folder / "home");
  std::string command = "env HOME=" + ShellQuote((folder / "home").string()) +
                        " ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16 QUENMARK_STANDIN_FRAMES=" +
                        std::to_string(frames) +
                        " VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation"
                        " VK_LOADER_DEBUG=layer " +
                        environment + " timeout 120";
  std::vector<std::string> words = {std::string(QUENMARK_PROGRAM), std::string("--game_data_root=" GAME_FOLDER),
                                    "--data_root=" + (folder / "data").string(),
                                    "--log_file=" + (folder / "quenmark.log").string(),
                                    "--native_renderer_bootstrap_path=" + journal.string(),
                                    std::string("--show_startup_menu=false"), std::string("--check_for_updates=false"),
                                    std::string("--crash_reporting=false")};
  words.insert(words.end(), arguments.begin(), arguments.end());
  for (const std::string& word : words) command += " " + ShellQuote(word);
  command += " > " + ShellQuote((folder / "output.txt").string()) + " 2>&1";
  ProgramRun run;
  std::string ignored;
  run.code = RunCommand(command, ignored);
  run.output = ReadFile(folder / "output.txt") + ReadFile(folder / "quenmark.log");
  run.records = gpu::testing::JournalRecords(journal);
  return run;
}

void ExpectCleanRun(const ProgramRun& run) {
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Validation Error"), std::string::npos) << run.output;
}

class RendererRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.ok()) << "Xvfb did not start"; }
  vantor::test::XvfbDisplay display_{"1280x720x24"};
  incident_tests::TempFolder folder_;
};

// The draws and the census read the swap clock the swap hook raises: the
// quad's vertex stream, the same bytes on the second swap, is hosted in a
// buffer of the engine, and the census counts every swap of the run.
TEST_F(RendererRun, TheDrawsAndTheCensusFollowTheSwapHooksClock) {
  const ProgramRun run = RunProgram(folder_.Path(), 120);
  ExpectCleanRun(run);
  ASSERT_EQ(run.All("native-close-complete").size(), 1u) << run.output;
  const auto resources = run.All("native-close-resources");
  ASSERT_EQ(resources.size(), 1u);
  const nlohmann::json& engine = resources[0]["engine_before"];
  ASSERT_TRUE(engine.is_object()) << resources[0].dump();
  EXPECT_GT(engine["buffers_created"].get<int>(), 0) << engine.dump();
  EXPECT_GT(engine["buffer_uploads"].get<int>(), 0) << engine.dump();

  const auto census = run.All("native-d3d-guard-census");
  ASSERT_EQ(census.size(), 1u);
  EXPECT_EQ(census[0]["swaps"], 120) << census[0].dump();
}

// The title samples a copy of its texture in memory of its own for 80 frames,
// then frees that memory without destroying a texture: the 64th swap's sweep
// saw the copy's pages committed, the 128th finds them freed and releases the
// copy's host texture, long before the close.
TEST_F(RendererRun, TheSweepReleasesATextureWhosePagesTheTitleFreed) {
  const ProgramRun run = RunProgram(folder_.Path(), 200, "QUENMARK_STANDIN_TEXTURE=freed");
  ExpectCleanRun(run);
  const auto resources = run.All("native-close-resources");
  ASSERT_EQ(resources.size(), 1u) << run.output;
  const nlohmann::json& engine = resources[0]["engine_before"];
  ASSERT_TRUE(engine.is_object()) << resources[0].dump();
  EXPECT_EQ(engine["sampled_released"], 1) << engine.dump();
  EXPECT_EQ(engine["sampled"], 1) << "the title's own texture is kept: " << engine.dump();
}

// The stand-in list holds an alpha-tested and an alpha-to-coverage record of
// a multisampled draw without colour blending: the precompile compiles the
// alpha-to-coverage variant of the first while the setting is on, and the
// alpha-tested variant of the second while it is off.
TEST_F(RendererRun, TheTransparencyAntialiasingSettingChoosesThePrecompiledVariants) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    const fs::path folder = folder_.Path() / (on ? "on" : "off");
    const ProgramRun run =
        RunProgram(folder, 60, "", {std::string("--transparency_antialiasing=") + (on ? "true" : "false")});
    ExpectCleanRun(run);
    const auto done = run.All("native-d3d-pipeline-precompile");
    ASSERT_EQ(done.size(), 1u) << run.output;
    // Every record was compiled (the close may still stop the idle pool).
    EXPECT_EQ(done[0]["created"].get<int>() + done[0]["present"].get<int>(), 3) << done[0].dump();
    EXPECT_TRUE(done[0]["first_failure"].is_null()) << done[0].dump();
    EXPECT_EQ(done[0]["alpha_to_coverage"], on ? 1 : 0) << done[0].dump();
    EXPECT_EQ(done[0]["alpha_test"], on ? 0 : 1) << done[0].dump();
  }
}

}  // namespace

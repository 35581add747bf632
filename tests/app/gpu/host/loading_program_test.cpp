// The title's loading through the real program on the stand-in title's
// "loading" scene, under a private X server with the validation layer on: the
// loading begin at map step 10, the loads of the map's resources inside it,
// the loading end at map step 20 and a world the archive does not hold at map
// step 25. The journal's loading records are checked against the scene's
// schedule and the worlds of the title's pipeline list, read here.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "journal_lines.h"
#include "program_runner.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::Outcome;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ReadText;
using quenmark::testing::RunProgram;
using quenmark::testing::TestFolder;

// The scene's schedule: each frame takes one map step and one swap, so the
// swaps before map step N number N.
constexpr std::uint64_t kLoadingBeginStep = 10, kLoadingEndStep = 20, kLateLoadStep = 25;
// Each resource the archive holds takes 40 ms to read; the map's loading
// reads two (its world and its sound bank).
constexpr int kReadMs = 40;

// The number of records the title's pipeline list gives the world.
std::uint64_t ListedRecords(const std::string& key) {
  std::ifstream in(PIPELINE_LIST);
  const nlohmann::json list = nlohmann::json::parse(in);
  for (const nlohmann::json& world : list["worlds"]) {
    std::string listed = world["key"];
    std::transform(listed.begin(), listed.end(), listed.begin(), [](unsigned char c) { return std::tolower(c); });
    if (listed == key) return world["records"].size();
  }
  return 0;
}

TEST(LoadingProgram, TheTitlesLoadingAndItsWorldLoadsAreJournaledWithTheWorldPrefetch) {
  vantor::test::XvfbDisplay display{"1280x720x24"};
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  TestFolder folder;
  const fs::path home = folder.path / "home", journal = folder.path / "journal.jsonl";
  fs::create_directories(home);
  ProgramOptions options;
  options.environment = {{"HOME", home.string()},
                         {"QUENMARK_STANDIN_SCENE", "loading"},
                         {"QUENMARK_STANDIN_FRAMES", "40"},
                         {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                         {"VK_LOADER_DEBUG", "layer"},
                         {"ASAN_OPTIONS", "detect_leaks=0"}};
  const fs::path log = folder.path / "quenmark.log", output = folder.path / "output.txt";
  const Outcome outcome =
      RunProgram({QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER, "--data_root=" + (folder.path / "data").string(),
                  "--log_file=" + log.string(), "--native_renderer_bootstrap_path=" + journal.string(),
                  "--show_startup_menu=false", "--check_for_updates=false", "--crash_reporting=false"},
                 output, options);
  const std::string text = ReadText(output) + ReadText(log);
  ASSERT_TRUE(outcome.exited && outcome.code == 0) << outcome.code << text;
  EXPECT_NE(text.find("Execution complete"), std::string::npos) << text;
  EXPECT_NE(text.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << text;
  EXPECT_EQ(text.find("Validation Error"), std::string::npos) << text;

  const auto precompile = gpu::testing::JournalRecords(journal, "native-d3d-pipeline-precompile-start");
  const auto title = gpu::testing::JournalRecords(journal, "native-d3d-title-loading");
  const auto worlds = gpu::testing::JournalRecords(journal, "native-d3d-world-loading");
  ASSERT_EQ(precompile.size(), 1u) << ReadText(journal);
  ASSERT_EQ(precompile[0]["started"], true) << precompile[0].dump();
  ASSERT_EQ(title.size(), 1u) << ReadText(journal);
  // Keys 0 and 0xFFFFFFFF load nothing the renderer counts; the sound bank is
  // counted but is no world of the list, so it leaves no record.
  ASSERT_EQ(worlds.size(), 2u) << ReadText(journal);

  EXPECT_EQ(title[0]["number"], 1) << title[0].dump();
  EXPECT_EQ(title[0]["swap_begin"], kLoadingBeginStep) << title[0].dump();
  EXPECT_EQ(title[0]["swap_end"], kLoadingEndStep) << title[0].dump();
  EXPECT_GE(title[0]["ms"].get<int>(), 2 * kReadMs) << title[0].dump();

  struct Expected {
    std::uint32_t number;
    std::string key;
    bool loaded;
    std::uint64_t swap;
    bool title_loading;
  };
  const Expected expected[] = {{1, "2531056d", true, kLoadingBeginStep, true},
                               {3, "190df814", false, kLateLoadStep, false}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const nlohmann::json& world = worlds[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(world.dump());
    EXPECT_EQ(world["number"], e.number);
    EXPECT_EQ(world["key"], e.key);
    EXPECT_EQ(world["loaded"], e.loaded);
    EXPECT_EQ(world["swap"], e.swap);
    EXPECT_EQ(world["title_loading"], e.title_loading);
    if (e.loaded) {
      EXPECT_GE(world["ms"].get<int>(), kReadMs);
    }
    // The prefetch resolved the world's records with the embedded shader
    // package: every one is posted or was already known to the pipeline set.
    const std::uint64_t listed = ListedRecords(e.key);
    ASSERT_GT(listed, 0u);
    EXPECT_EQ(world["listed"], listed);
    EXPECT_EQ(world["unresolved"], 0);
    EXPECT_EQ(world["posted"].get<std::uint64_t>() + world["present"].get<std::uint64_t>(), listed);
  }
  // The precompile's layouts were there before the first load, and the
  // loading ended between the two world loads.
  EXPECT_LT(precompile[0]["sequence"], worlds[0]["sequence"]);
  EXPECT_LT(worlds[0]["sequence"], title[0]["sequence"]);
  EXPECT_LT(title[0]["sequence"], worlds[1]["sequence"]);
}

}  // namespace

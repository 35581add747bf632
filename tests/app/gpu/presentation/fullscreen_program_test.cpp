// The written defaults (a full-screen window) through the real program on a
// 1920 x 1080 X server without a window manager, with the validation layer
// watching. There SDL reports the full-screen window at the monitor's size
// while the X window, and so the Vulkan surface, keeps its first 1280 x 720:
// the swapchain is made once for that and is not rebuilt on every present, and
// the session ends as a normal one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using incident_tests::ReadFile;
using incident_tests::RunCommand;
using incident_tests::ShellQuote;

struct ProgramRun {
  int code = -1;
  std::string output;
  std::vector<nlohmann::json> records;
  nlohmann::json manifest;
};

ProgramRun RunDefaults(const fs::path& folder, int frames) {
  const fs::path journal = folder / "journal.jsonl", data = folder / "data";
  fs::create_directories(folder / "home");
  std::string command = "env HOME=" + ShellQuote((folder / "home").string()) +
                        " ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16 VANTOR_NATIVE_DIAGNOSTICS=1"
                        " QUENMARK_STANDIN_FRAMES=" +
                        std::to_string(frames) +
                        " VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation VK_LOADER_DEBUG=layer timeout 240";
  for (const std::string& word :
       {std::string(QUENMARK_PROGRAM), std::string("--game_data_root=" GAME_FOLDER), "--data_root=" + data.string(),
        "--log_file=" + (folder / "quenmark.log").string(), "--native_renderer_bootstrap_path=" + journal.string(),
        std::string("--show_startup_menu=false"), std::string("--check_for_updates=false"),
        std::string("--crash_reporting=false")}) {
    command += " " + ShellQuote(word);
  }
  command += " > " + ShellQuote((folder / "output.txt").string()) + " 2>&1";
  ProgramRun run;
  std::string ignored;
  run.code = RunCommand(command, ignored);
  run.output = ReadFile(folder / "output.txt") + ReadFile(folder / "quenmark.log");
  run.records = incident_tests::ReadJsonLines(journal);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(data / "incidents", error)) {
    if (fs::exists(entry.path() / "manifest.json")) run.manifest = incident_tests::ReadJson(entry.path() / "manifest.json");
  }
  return run;
}

TEST(FullScreenDefaults, TheSwapchainIsMadeOnceAndTheSessionEndsNormally) {
  vantor::test::XvfbDisplay display("1920x1080x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  incident_tests::TempFolder folder;
  const ProgramRun run = RunDefaults(folder.Path(), 300);
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Validation Error"), std::string::npos) << run.output;
  EXPECT_NE(ReadFile(folder.Path() / "data" / "quenmark.toml").find("fullscreen = true"), std::string::npos);

  std::size_t presents = 0;
  for (const auto& record : run.records) {
    if (record.value("kind", "") != "native-present-frame") continue;
    ++presents;
    const auto& engine = record["engine"];
    ASSERT_TRUE(engine.is_object()) << record.dump();
    EXPECT_EQ(engine.value("presented", false), true) << record.dump();
    EXPECT_LE(engine.value("generation", 0), 2) << record.dump();
  }
  // Presents 1 to 8 and the 300th are written.
  EXPECT_GE(presents, 9u);
  EXPECT_EQ(run.manifest.value("classification", ""), "normal-exit") << run.manifest.dump(2);
}

}  // namespace

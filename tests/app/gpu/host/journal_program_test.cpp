// The journal of the real program, started with a graphics device name of
// bytes that are not UTF-8 (quotes, backslashes and control characters among
// them): every line must decode as UTF-8 and parse as JSON in an outside
// reader, and the settings record keeps its members inline.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "program_runner.h"
#include "strict_journal_reader.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using incident_tests::ReadFile;
using incident_tests::RunCommand;
using incident_tests::ShellQuote;
using incident_tests::XvfbRun;

namespace {

// The journal's last renderer-settings record: the one the frames run with.
nlohmann::json LastSettingsRecord(const fs::path& journal) {
  std::istringstream lines(ReadFile(journal));
  nlohmann::json settings;
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json record = nlohmann::json::parse(line);
    if (record["kind"] == "native-d3d-settings") settings = std::move(record);
  }
  return settings;
}

}  // namespace

TEST(JournalProgram, EveryLineIsUtf8JsonWhenASettingHoldsInvalidBytes) {
  incident_tests::TempFolder folder;
  const fs::path journal = folder.Path() / "journal.jsonl";
  const std::string device = "q\"uo\\te\x01\x1f\x7f\xff\xfe\xc3(";
  // The title presents its frames: a private X server gives it a window. The
  // sanitizer build's leak checker would report the desktop libraries'
  // allocations at exit.
  std::string command = XvfbRun(folder.Path()) + "env ASAN_OPTIONS=detect_leaks=0 timeout 120 ";
  for (const std::string& argument :
       {std::string(QUENMARK_PROGRAM), std::string("--game_data_root=" GAME_FOLDER), std::string("--show_startup_menu=false"),
        "--data_root=" + (folder.Path() / "data").string(), "--log_file=" + (folder.Path() / "quenmark.log").string(),
        std::string("--renderer=native"), "--native_renderer_bootstrap_path=" + journal.string(),
        "--graphics_device=" + device}) {
    command += ShellQuote(argument) + " ";
  }
  std::string output;
  ASSERT_EQ(RunCommand(command, output), 0) << output << ReadFile(folder.Path() / "quenmark.log");
  ASSERT_TRUE(fs::exists(journal)) << output;

  EXPECT_EQ(RunCommand("python3 -c " + ShellQuote(kStrictJournalReader) + " " + ShellQuote(journal.string()), output), 0)
      << output;

  std::istringstream lines(ReadFile(journal));
  std::string line;
  bool settings_seen = false;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    const auto record = nlohmann::json::parse(line);
    if (record["kind"] != "native-d3d-settings") continue;
    settings_seen = true;
    EXPECT_FALSE(record.contains("body")) << line;
    // Control characters and bytes that are not UTF-8 are written as "?".
    EXPECT_EQ(record["graphics_device"], "q\"uo\\te??\x7f??" "?(") << line;
  }
  EXPECT_TRUE(settings_seen);
}

// The renderer's "GPU" options take their values from quenmark.toml and the
// command line, which the program reads before it configures the renderer.
TEST(JournalProgram, TheGpuOptionsTakeTheirValuesFromTheFileAndTheCommandLine) {
  quenmark::testing::TestFolder folder;
  fs::create_directories(folder.path / "data");
  std::ofstream(folder.path / "data" / "quenmark.toml") << "resolution_scale = 2\nswap_post_effect = \"fxaa\"\n";
  const fs::path journal = folder.path / "journal.jsonl";
  // The title presents its frames: a private X server gives it a window.
  std::string command = XvfbRun(folder.path) + "env ASAN_OPTIONS=detect_leaks=0 timeout 120 ";
  for (const std::string& argument :
       {std::string(QUENMARK_PROGRAM), std::string("--game_data_root=" GAME_FOLDER), std::string("--show_startup_menu=false"),
        "--data_root=" + (folder.path / "data").string(), "--log_file=" + (folder.path / "quenmark.log").string(),
        std::string("--renderer=native"), "--native_renderer_bootstrap_path=" + journal.string(),
        std::string("--vsync=false"), std::string("--anisotropic_override=3")}) {
    command += ShellQuote(argument) + " ";
  }
  std::string output;
  const int code = RunCommand(command, output);
  const std::string log = quenmark::testing::ReadText(folder.path / "quenmark.log");
  ASSERT_EQ(code, 0) << output << log;
  EXPECT_EQ(output.find("vsync"), std::string::npos) << output;
  EXPECT_EQ(log.find("vsync"), std::string::npos) << log;

  const nlohmann::json settings = LastSettingsRecord(journal);
  ASSERT_TRUE(settings.is_object()) << ReadFile(journal);
  EXPECT_EQ(settings["vsync"], false) << settings;
  EXPECT_EQ(settings["anisotropic_override"], 3) << settings;
  EXPECT_EQ(settings["swap_post_effect"], "fxaa") << settings;
  EXPECT_EQ(settings["resolution_scale"], nlohmann::json::parse("[2.0,2.0]")) << settings;
  const nlohmann::json& sources = settings["sources"];
  EXPECT_EQ(sources["vsync"], "command-line") << settings;
  EXPECT_EQ(sources["anisotropic_override"], "command-line") << settings;
  EXPECT_EQ(sources["resolution_scale"], "config") << settings;
  EXPECT_EQ(sources["swap_post_effect"], "config") << settings;
  // The first start's record filled in the axes from resolution_scale, and
  // the renderer reads the file as the record left it.
  EXPECT_EQ(sources["draw_resolution_scale_x"], "config") << settings;
}

// A quenmark.toml holding two keys: the first start fills in the rest with the
// settings record's defaults, and the renderer runs with the file's values from
// its first frame (the last settings record of the journal is the one the
// frames use); the keys the player wrote stay as written.
TEST(JournalProgram, AFileLackingKeysRunsWhatItHoldsFromTheFirstStart) {
  quenmark::testing::TestFolder folder;
  const fs::path data = folder.path / "data", toml = data / "quenmark.toml";
  fs::create_directories(data);
  std::ofstream(toml) << "fullscreen = false\nframe_rate = 30\n";
  const fs::path journal = folder.path / "journal.jsonl";
  std::string command = XvfbRun(folder.path) + "env ASAN_OPTIONS=detect_leaks=0 timeout 300 ";
  for (const std::string& argument :
       {std::string(QUENMARK_PROGRAM), std::string("--game_data_root=" GAME_FOLDER), std::string("--show_startup_menu=false"),
        "--data_root=" + data.string(), "--log_file=" + (folder.path / "quenmark.log").string(),
        std::string("--renderer=native"), "--native_renderer_bootstrap_path=" + journal.string()}) {
    command += ShellQuote(argument) + " ";
  }
  std::string output;
  const int code = RunCommand(command, output);
  const std::string log = quenmark::testing::ReadText(folder.path / "quenmark.log");
  ASSERT_EQ(code, 0) << output << log;
  const nlohmann::json settings = LastSettingsRecord(journal);
  ASSERT_TRUE(settings.is_object()) << ReadFile(journal);
  const std::string file = quenmark::testing::ReadText(toml);
  EXPECT_NE(file.find("swap_post_effect = 'fxaa'"), std::string::npos) << file;
  EXPECT_NE(file.find("anisotropic_override = 5"), std::string::npos) << file;
  EXPECT_NE(file.find("frame_rate = 30"), std::string::npos) << file;
  EXPECT_NE(file.find("fullscreen = false"), std::string::npos) << file;
  EXPECT_EQ(settings["swap_post_effect"], "fxaa") << settings;
  EXPECT_EQ(settings["anisotropic_override"], 5) << settings;
  EXPECT_EQ(settings["frame_rate"], 30) << settings;
  EXPECT_NE(log.find("[quenmark] Frame rate: 30"), std::string::npos) << log;
}

}  // namespace

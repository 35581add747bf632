// The start-up notices as a player meets them: the real program with the
// stand-in title running on a private 1280 x 720 X server, the validation layer
// watching. A first start with a never-asked crash-reporting question, a
// refused DLC package in the drop folder and a damaged game file shows the
// question, then the DLC notice, then the game-files notice, each only once
// the one before was answered (Return on the focused button), and the
// menu-shortcut hint 4 s after the last. The next start remembers the answer
// and the notified report: only the DLC notice and the hint come again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "x_keyboard.h"
#include "xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ReadText;
using quenmark::testing::TestFolder;
using quenmark::testing::WaitForText;

constexpr const char* kQuestion = "[quenmark] Crash reporting question shown; guest input neutral";
constexpr const char* kDlcNotice = "[quenmark] Refused DLC notice shown; guest input neutral";
constexpr const char* kFilesNotice = "[quenmark] Game files notice shown; guest input neutral";
constexpr const char* kHint = "[quenmark] Start-up hint shown: Press F1";

// Seconds since midnight, local time, as the log's "[YYYY-MM-DD HH:MM:SS.mmm]" stamps count.
double LocalSecondsNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + static_cast<double>(ms) / 1000.0;
}

// The stamp of the log line holding `text`, in seconds since midnight; -1 without one.
double StampOf(const std::string& log, const std::string& text) {
  const std::size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  const std::size_t line = log.rfind('\n', at) + 1;  // npos + 1 is the first line
  int hours = 0, minutes = 0;
  double seconds = 0;
  if (std::sscanf(log.c_str() + line, "[%*d-%*d-%*d %d:%d:%lf]", &hours, &minutes, &seconds) != 3) return -1;
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(StartupNoticesProgram, EachNoticeWaitsForTheOneBeforeAndTheHintFollowsFourSecondsLater) {
  vantor::test::XvfbDisplay display("1280x720x24");
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  TestFolder folder;
  const fs::path game = folder.path / "game", data = folder.path / "data", home = folder.path / "home";
  fs::copy(GAME_FOLDER, game, fs::copy_options::recursive);
  {
    // One file of the copy keeps its size but not its bytes.
    std::fstream file(game / "soundxe.fat", std::ios::in | std::ios::out | std::ios::binary);
    const char first = static_cast<char>(file.get());
    file.seekp(0);
    file.put(static_cast<char>(first ^ 0x5A));
  }
  ASSERT_EQ(quenmark::testing::RunProgram({MAKE_FIXTURES, (folder.path / "fixtures").string()},
                                          folder.path / "fixtures.txt")
                .code,
            0);
  fs::create_directories(data / "dlc");
  fs::create_directories(home);
  fs::copy_file(folder.path / "fixtures" / "package.stfs", data / "dlc" / "pack.con");
  // An earlier start found the package's devkit module refused.
  std::ofstream(data / "dlc-refused.json") << R"({"refused":[{"module":"extra.xex","name":"","package":"pack.con"}]})";

  ProgramOptions options;
  options.environment = {{"HOME", home.string()},
                         {"QUENMARK_STANDIN_FRAMES", "0"},
                         {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                         {"VK_LOADER_DEBUG", "layer"}};
  const struct {
    const char* start;
    std::vector<const char*> chain;  // what shows, in this order
    std::vector<const char*> absent;
  } starts[] = {
      {"first", {kQuestion, kDlcNotice, kFilesNotice, kHint}, {}},
      {"next", {kDlcNotice, kHint}, {kQuestion, kFilesNotice}},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.start);
    const fs::path output = folder.path / (std::string(start.start) + ".txt");
    const pid_t pid = quenmark::testing::StartProgram(
        {QUENMARK_PROGRAM, "--game_data_root=" + game.string(), "--data_root=" + data.string()}, output, options);
    double answered = 0;
    for (std::size_t step = 0; step < start.chain.size(); ++step) {
      const bool found = WaitForText(output, start.chain[step], 120);
      EXPECT_TRUE(found) << start.chain[step] << "\n" << ReadText(output);
      if (!found || step + 1 == start.chain.size()) break;
      // The next one waits while this one is open.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_EQ(ReadText(output).find(start.chain[step + 1]), std::string::npos)
          << start.chain[step + 1] << " came while " << start.chain[step] << " was open";
      answered = LocalSecondsNow();
      EXPECT_TRUE(quenmark::testing::PressKey("Return")) << "no program window";
    }
    // The exit bind ends the title and the program.
    std::system("xdotool key alt+F4 alt+F4");
    const quenmark::testing::Outcome outcome = quenmark::testing::WaitForProgram(pid, std::chrono::seconds(60));
    const std::string log = ReadText(output);
    EXPECT_EQ(outcome.code, 0) << log;
    EXPECT_NE(log.find("adding layers \"VK_LAYER_KHRONOS_validation\""), std::string::npos) << log;
    EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
    for (std::size_t step = 0; step < start.chain.size(); ++step) {
      EXPECT_EQ(Count(log, start.chain[step]), 1u) << start.chain[step];
      if (step > 0) {
        EXPECT_LT(log.find(start.chain[step - 1]), log.find(start.chain[step])) << start.chain[step];
      }
    }
    for (const char* line : start.absent) EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
    double hint = StampOf(log, kHint);
    if (hint >= 0 && hint < answered - 43200) hint += 86400;  // past midnight
    EXPECT_GE(hint, answered + 3.99) << "the hint came less than 4 s after the last notice closed";
    EXPECT_LT(hint, answered + 15) << "the hint came long after it was due";
  }

  // The answer (the focused button: "Don't send") and the notified report were saved.
  const std::string first = ReadText(folder.path / "first.txt");
  EXPECT_NE(first.find("[quenmark] Crash reporting answered: local reports only"), std::string::npos) << first;
  EXPECT_LT(first.find("Crash reporting answered"), first.find(kDlcNotice));
  const std::string config = ReadText(data / "quenmark.toml");
  EXPECT_NE(config.find("crash_reporting = false"), std::string::npos) << config;
  EXPECT_NE(config.find("crash_reporting_asked = true"), std::string::npos) << config;
  EXPECT_NE(ReadText(data / "game-files.json").find("\"notified\": true"), std::string::npos);
}

}  // namespace

/*
 * Checks the JSON text that state-frame diagnostics produce, both the fragment for one written
 * file and the summary of a whole run. The first test steers WriteStateFile through the
 * VANTOR_NATIVE_FRAME_DIR environment variable, which is process-wide, and clears it at the end.
 * The second feeds hand-filled structures to StateFramesText and parses the result, so malformed
 * JSON makes the parser throw and the test fail.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "digest/sha256.h"
#include "gpu/diagnostics/state_frames.h"

namespace {

namespace fs = std::filesystem;

TEST(StateFrames, WriteStateFileFragments) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("state-frames-test-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  struct Case {
    const char* what;
    const char* directory;  // null: unset
    bool written;
    std::string fragment;
  };
  const std::string bytes = "frame";
  const std::string missing = (folder / "missing").string();
  // The cases hold c_str() pointers into folder and missing, so both must outlive this vector.
  // With no directory both members are null; a failed write still names the file but puts
  // write-failed in place of the digest.
  const std::vector<Case> cases = {
      {"no frame directory", nullptr, false, "\"file\":null,\"sha256\":null"},
      {"empty frame directory", "", false, "\"file\":null,\"sha256\":null"},
      {"a frame directory", folder.c_str(), true,
       "\"file\":\"k.bin\",\"sha256\":\"" + gpu::Sha256Hex(bytes.data(), bytes.size()) + "\""},
      {"a directory that does not exist", missing.c_str(), false, "\"file\":\"k.bin\",\"sha256\":\"write-failed\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.directory == nullptr) {
      ::unsetenv("VANTOR_NATIVE_FRAME_DIR");
    } else {
      ::setenv("VANTOR_NATIVE_FRAME_DIR", c.directory, 1);
    }
    std::string fragment;
    EXPECT_EQ(gpu::WriteStateFile("k.bin", bytes.data(), bytes.size(), fragment), c.written);
    EXPECT_EQ(fragment, c.fragment);
  }
  std::ifstream in(folder / "k.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  ::unsetenv("VANTOR_NATIVE_FRAME_DIR");
  fs::remove_all(folder);
}

TEST(StateFrames, SummaryParsesAndHoldsTheRun) {
  gpu::StateClock clock;
  gpu::StateCaptureConfig off;
  const auto empty = nlohmann::json::parse(gpu::StateFramesText({}, off, clock, true));
  EXPECT_EQ(empty["mode"], "own");
  EXPECT_EQ(empty["clock"], "off");
  EXPECT_EQ(empty["clock_counter"], 0);
  EXPECT_EQ(empty["clock_step"], 0);
  EXPECT_EQ(empty["capture"], nlohmann::json::parse("[-1,-1]"));
  EXPECT_TRUE(empty["frames"].empty());

  gpu::StateCaptureConfig config;
  config.mode = gpu::kStateClockFlip;
  config.frames = 2;
  config.components = 1;
  config.capture_first = config.capture_last = 0;
  gpu::StateFrameRun run;
  run.frames = {{1, 2, 3, 4, 5, -6, 5, 4, 1, 0xABC}, {2, 3, 4, 5, 6, 7, 5, 4, 1, 0xDEF}};
  run.components = {{gpu::StateDrawComponents{1, 2, 3, 4, 5, 6, 7, 8, 9}, gpu::StateDrawComponents{}}};
  run.captures = {"{\"k\":0,\"read\":false,\"engine\":null}"};
  // Inserted out of key order; the summary lists the entries by ascending key with the count
  // appended, so {1, 2, 3} with 5 becomes [1,2,3,5] and comes first.
  clock.census[{7, 8, 9}] = 2;
  clock.census[{1, 2, 3}] = 5;
  clock.census_on = true;
  const auto summary = nlohmann::json::parse(gpu::StateFramesText(run, config, clock, false));
  // Building the summary also switches the census off in the clock passed in; it was set to true
  // just above.
  EXPECT_FALSE(clock.census_on.load());
  EXPECT_EQ(summary["mode"], "reference");
  EXPECT_EQ(summary["clock"], "flip");
  EXPECT_EQ(summary["clock_counter"], 16552);
  EXPECT_EQ(summary["frames"][0], nlohmann::json::parse("[1,2,3,4,5,-6,5,4,1,\"0000000000000abc\"]"));
  ASSERT_EQ(summary["components"].size(), 1u);
  EXPECT_EQ(summary["components"][0][0][8], "0000000000000009");
  EXPECT_EQ(summary["components"][0][1][0], "0000000000000000");
  EXPECT_EQ(summary["captures"][0]["read"], false);
  EXPECT_EQ(summary["clock_census"], nlohmann::json::parse("[[1,2,3,5],[7,8,9,2]]"));
}

}  // namespace

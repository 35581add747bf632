/*
 * Feeds the present-proof helpers hand-made input and compares what they return with values worked
 * out beforehand. The four tests stand alone: one reads ramps back from a temporary text file, one
 * joins recorded steps into a JSON report, one turns present counters into interval percentiles,
 * and one judges a capture against the size its present reported. Reports and percentile members
 * are parsed as JSON before they are compared, so a stray quote or comma fails the test as well.
 */
#include "gpu/diagnostics/present_proof.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace gpu {
namespace {

namespace fs = std::filesystem;

// The reader takes what it can: `words` tells how many numbers were read, at most 768, and entries
// beyond them stay 0. With 767 sevens in the file, ramp[767] is therefore 0 and not 7.
TEST(PresentProof, RampFileReadings) {
  const fs::path path = fs::temp_directory_path() / ("proof-ramp-" + std::to_string(::getpid()) + ".txt");
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t words;
    std::uint16_t first, last;
  };
  std::string full, short_ramp, wrapped = "65536 65537 ";
  // The largest value, 767 * 80 = 61360, still fits in 16 bits, so this ramp comes back unchanged.
  // The line break after every 16th number has to separate words just as a space does.
  for (int i = 0; i < 768; ++i) full += std::to_string(i * 80) + (i % 16 == 15 ? "\n" : " ");
  for (int i = 0; i < 767; ++i) short_ramp += "7 ";
  for (int i = 2; i < 768; ++i) wrapped += "1 ";
  const Case cases[] = {
      {"768 numbers", full, 768, 0, static_cast<std::uint16_t>(767 * 80)},
      {"767 numbers", short_ramp, 767, 7, 0},
      {"above 65535 wraps", wrapped, 768, 0, 1},
      {"more than 768: the first 768", full + " 9 9 9", 768, 0, static_cast<std::uint16_t>(767 * 80)},
      {"stops at the first word that is no number", "5 6 x 7", 2, 5, 0},
  };
  for (const Case& c : cases) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the ramp is read. Opening it truncates the file, which keeps a longer earlier case from
    // showing through.
    std::ofstream(path, std::ios::binary) << c.text;
    const ProofRamp ramp = ReadProofRamp(path.string());
    EXPECT_EQ(ramp.words, c.words) << c.what;
    EXPECT_EQ(ramp.ramp[0], c.first) << c.what;
    EXPECT_EQ(ramp.ramp[767], c.last) << c.what;
  }
  EXPECT_EQ(ReadProofRamp(std::nullopt).words, 0u);
  EXPECT_EQ(ReadProofRamp(std::string()).words, 0u);
  // Removed before the last check, so that the path then names a missing file, which reads as zero
  // words like no path and an empty path.
  fs::remove(path);
  EXPECT_EQ(ReadProofRamp(path.string()).words, 0u);
}

TEST(PresentProof, ReportTurnsOnlyTheRampPathsBackslashesIntoSlashes) {
  ProofSteps steps;
  // A step's third argument is raw JSON members that the caller has already escaped; the report
  // must leave their backslashes alone.
  steps.Record("window", true, R"("title":"C:\\games\\quen \"mark\"")");
  steps.Record("gamma", false, R"("words":767,"engine":null)");
  steps.Record("pattern", true, R"("clears":1024)");
  // One failed step keeps the result false even though a later step succeeded.
  EXPECT_FALSE(steps.all_ok());
  // Unlike the steps' text, the path goes in unescaped, so the report has to escape its quotes
  // itself.
  const std::string report = ProofReport(R"(C:\proof\ramp "one".txt)", steps.all_ok(), steps.text());
  ASSERT_EQ(report.back(), '\n');
  const nlohmann::json json = nlohmann::json::parse(report);
  EXPECT_EQ(json["schema"], "native-4-4c-present-proof-v1");
  EXPECT_EQ(json["ramp"], R"(C:/proof/ramp "one".txt)");
  EXPECT_EQ(json["all_ok"], false);
  ASSERT_EQ(json["steps"].size(), 3u);
  EXPECT_EQ(json["steps"][0]["title"], R"(C:\games\quen "mark")");
  EXPECT_EQ(json["steps"][1]["step"], "gamma");
  EXPECT_EQ(json["steps"][1]["ok"], false);
  EXPECT_EQ(json["steps"][1]["words"], 767);
}

TEST(PresentProof, IntervalPercentiles) {
  // 121 presents 1 ms apart, except that interval n (from 1) lasts n ms.
  std::vector<std::int64_t> counters = {0};
  for (int n = 1; n <= 120; ++n) counters.push_back(counters.back() + n * 1000);
  // At 1,000,000 counts a second one count is one microsecond, and 121 readings give 120
  // intervals.
  const std::vector<std::uint64_t> intervals = ProofIntervals(counters, 1'000'000);
  ASSERT_EQ(intervals.size(), 120u);
  const nlohmann::json members = nlohmann::json::parse("{" + ProofIntervalMembers(intervals) + "}");
  // Taken by rank among the sorted intervals: 120 * 5 / 100 = 6, and the 6th shortest lasts 6 ms.
  // The median is the 60th and p95 the 114th.
  EXPECT_EQ(members["interval_us"]["p5"], 6000);
  EXPECT_EQ(members["interval_us"]["median"], 60000);
  EXPECT_EQ(members["interval_us"]["p95"], 114000);
  EXPECT_EQ(members["interval_us"]["max"], 120000);
  EXPECT_EQ(members["intervals_us"].size(), 120u);
  // Every present failed: one reading, no interval, all four 0.
  const nlohmann::json none = nlohmann::json::parse("{" + ProofIntervalMembers(ProofIntervals({5}, 1000)) + "}");
  EXPECT_EQ(none["intervals_us"].size(), 0u);
  EXPECT_EQ(none["interval_us"], nlohmann::json::parse(R"({"p5":0,"median":0,"p95":0,"max":0})"));
  EXPECT_EQ(ProofIntervals({0, 3}, 3'000'000), std::vector<std::uint64_t>{1});
}

TEST(PresentProof, CaptureIsOkOnlyAtTheSwapchainsSize) {
  // The Vulkan present's report: "size" is the extent the swapchain was last made with.
  const auto vulkan = [](std::uint32_t w, std::uint32_t h) {
    return R"({"presented":true,"backend":"vulkan","present_result":0,"acquire_results":[0],"generation":2,)"
           R"("image":1,"size":[)" + std::to_string(w) + "," + std::to_string(h) + R"(],"fence":9,"ui":false})";
  };
  struct Case {
    const char* what;
    bool captured;
    std::uint32_t width, height;
    std::size_t bytes;
    std::string report;
    const char* reason;  // null: ok
  };
  // Where a case breaks two rules, the expected reason fixes their order: zero height also differs
  // from the reported 1280 x 720, yet "presented-size-zero" must win.
  const Case cases[] = {
      {"image of the swapchain's size", true, 640, 360, 640 * 360 * 4, vulkan(640, 360), nullptr},
      {"full screen: the surface kept its size", true, 1280, 720, 1280 * 720 * 4, vulkan(1280, 720), nullptr},
      {"Direct3D 12 report", true, 1920, 1080, 1920 * 1080 * 4,
       R"({"presented":true,"slot":0,"key":1,"buffer":0,"size":[1920,1080],"image":[0,0,1920,1080]})", nullptr},
      {"image smaller than the swapchain", true, 640, 360, 640 * 360 * 4, vulkan(1920, 1080),
       "presented-size-differs-from-swapchain"},
      {"image larger than the swapchain", true, 1920, 1080, 1920 * 1080 * 4, vulkan(640, 360),
       "presented-size-differs-from-swapchain"},
      {"only the height differs", true, 1280, 720, 1280 * 720 * 4, vulkan(1280, 360),
       "presented-size-differs-from-swapchain"},
      {"zero width", true, 0, 720, 0, vulkan(0, 720), "presented-size-zero"},
      {"zero height", true, 1280, 0, 0, vulkan(1280, 720), "presented-size-zero"},
      {"bytes of another size", true, 1280, 720, 640 * 360 * 4, vulkan(1280, 720), "presented-bytes-differ-from-size"},
      {"a skipped present names no size", true, 1280, 720, 1280 * 720 * 4,
       R"({"presented":false,"skipped":"window-empty"})", "swapchain-size-unreported"},
      {"size of one number", true, 1280, 720, 1280 * 720 * 4, R"({"size":[1280]})", "swapchain-size-unreported"},
      {"no report", true, 1280, 720, 1280 * 720 * 4, "null", "swapchain-size-unreported"},
      {"the captured present failed", false, 1280, 720, 1280 * 720 * 4, vulkan(1280, 720), "capture-present-failed"},
  };
  for (const Case& c : cases) {
    const ProofCaptureCheck check = CheckProofCapture(c.captured, c.width, c.height, c.bytes, c.report);
    EXPECT_EQ(check.ok, c.reason == nullptr) << c.what;
    // EXPECT_STREQ accepts two null pointers as equal, so an ok case also proves that no reason
    // was given.
    EXPECT_STREQ(check.reason, c.reason) << c.what;
  }
}

}  // namespace
}  // namespace gpu

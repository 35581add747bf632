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

TEST(PresentProof, RampFileReadings) {
  const fs::path path = fs::temp_directory_path() / ("proof-ramp-" + std::to_string(::getpid()) + ".txt");
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t words;
    std::uint16_t first, last;
  };
  std::string full, short_ramp, wrapped = "65536 65537 ";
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
    std::ofstream(path, std::ios::binary) << c.text;
    const ProofRamp ramp = ReadProofRamp(path.string());
    EXPECT_EQ(ramp.words, c.words) << c.what;
    EXPECT_EQ(ramp.ramp[0], c.first) << c.what;
    EXPECT_EQ(ramp.ramp[767], c.last) << c.what;
  }
  EXPECT_EQ(ReadProofRamp(std::nullopt).words, 0u);
  EXPECT_EQ(ReadProofRamp(std::string()).words, 0u);
  fs::remove(path);
  EXPECT_EQ(ReadProofRamp(path.string()).words, 0u);
}

TEST(PresentProof, ReportTurnsOnlyTheRampPathsBackslashesIntoSlashes) {
  ProofSteps steps;
  steps.Record("window", true, R"("title":"C:\\games\\quen \"mark\"")");
  steps.Record("gamma", false, R"("words":767,"engine":null)");
  steps.Record("pattern", true, R"("clears":1024)");
  EXPECT_FALSE(steps.all_ok());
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
  const std::vector<std::uint64_t> intervals = ProofIntervals(counters, 1'000'000);
  ASSERT_EQ(intervals.size(), 120u);
  const nlohmann::json members = nlohmann::json::parse("{" + ProofIntervalMembers(intervals) + "}");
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

}  // namespace
}  // namespace gpu

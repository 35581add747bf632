/*
 * Checks how per-frame measurements become statistics and a JSON file. One helper builds synthetic
 * frames with known values, which go through the statistics and the file text, and the results are
 * parsed back as JSON. Percentiles and the conversion of counter ticks are checked directly on
 * small tables.
 */
#include "gpu/diagnostics/frame_measurement.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace gpu {
namespace {

std::vector<MeasureFrame> FramesWithIntervals(const std::vector<std::uint64_t>& intervals_ns) {
  std::vector<MeasureFrame> frames;
  for (const std::uint64_t interval : intervals_ns) {
    MeasureFrame frame{};
    frame[0] = interval;
    frame[1] = 7;
    frame[2] = 1;
    frame[3] = 4000;                       // slot 0 ns
    // With 34 slots this is index 3 + 68 + 38 = 109, the last of the frame's 110 values.
    frame[3 + 2 * kSlotCount + 38] = 2;    // last counter
    frames.push_back(frame);
  }
  return frames;
}

TEST(FrameMeasurement, NearestRankPercentiles) {
  struct Case {
    std::vector<std::uint64_t> values;
    std::uint32_t p;
    std::uint64_t expected;
  };
  // The input need not be sorted. For four values, 95 percent gives rank 3.8, rounded up to the
  // fourth, 40; percentile 0 gives the smallest value and an empty list gives 0.
  const Case cases[] = {{{40, 10, 30, 20}, 50, 20}, {{40, 10, 30, 20}, 95, 40}, {{40, 10, 30, 20}, 100, 40},
                        {{5, 9}, 0, 5},             {{}, 50, 0},               {{3}, 1, 3}};
  for (const Case& c : cases) EXPECT_EQ(TakePercentile(c.values, c.p), c.expected) << c.p;
}

TEST(FrameMeasurement, StatisticsSkipTheWarmupOnlyAboveThreeHundredFrames) {
  struct Case {
    std::size_t frames;
    int warmup, measured;
  };
  for (const Case c : {Case{301, 300, 1}, Case{300, 0, 300}, Case{1, 0, 1}}) {
    // MeasureStatistics returns JSON members without the enclosing braces, so they are added
    // before parsing.
    const auto json = nlohmann::json::parse(
        "{" + MeasureStatistics(FramesWithIntervals(std::vector<std::uint64_t>(c.frames, 1000))) + "}");
    EXPECT_EQ(json["warmup"], c.warmup) << c.frames;
    EXPECT_EQ(json["measured"], c.measured) << c.frames;
    EXPECT_EQ(json["measured_with_start_draws"], c.measured);
    EXPECT_EQ(json["minimum_draws"], 7);
    // The 4000 ns put in slot 0 are reported as 4 microseconds.
    EXPECT_EQ(json["mean_us_per_frame"]["dispatch_round_trip"], 4);
    EXPECT_EQ(json["mean_count_per_frame"]["draws_fusable"], 2);
    EXPECT_EQ(json["mean_count_per_frame"]["hashed_bytes"], 0);
  }
  const auto intervals = nlohmann::json::parse(
      "{" + MeasureStatistics(FramesWithIntervals({10000, 20000, 30000, 40000})) + "}")["interval_us"];
  EXPECT_EQ(intervals, nlohmann::json::parse(R"({"median":20,"p95":40,"max":40})"));
  // No frames at all must still give valid JSON with zeros instead of a division by zero.
  const auto none = nlohmann::json::parse("{" + MeasureStatistics({}) + "}");
  EXPECT_EQ(none["measured"], 0);
  EXPECT_EQ(none["mean_us_per_frame"]["swap"], 0);
}

TEST(FrameMeasurement, FileTextHoldsNamesAndOneRowPerFrame) {
  const std::string text = MeasureFramesText(FramesWithIntervals({1, 2}), true);
  ASSERT_EQ(text.substr(text.size() - 3), "]}\n");
  EXPECT_NE(text.find("\"frames\":[\n[1,"), std::string::npos);
  EXPECT_NE(text.find("],\n[2,"), std::string::npos);
  const auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["schema"], "native-4-4a-measure-frames-v1");
  EXPECT_EQ(json["slots"].size(), 34u);
  EXPECT_EQ(json["slots"][21], "swap");
  EXPECT_EQ(json["counters"].size(), 39u);
  EXPECT_EQ(json["counters"][14], "swap_number");
  EXPECT_TRUE(json["partial"]);
  ASSERT_EQ(json["frames"].size(), 2u);
  // Three leading values, two per slot for 34 slots, and 39 counters: 3 + 68 + 39 = 110.
  EXPECT_EQ(json["frames"][1].size(), 110u);
  EXPECT_EQ(nlohmann::json::parse(MeasureFramesText({}, false))["frames"].size(), 0u);
}

TEST(FrameMeasurement, CounterTicksBecomeNanoseconds) {
  struct Case {
    std::int64_t ticks, frequency;
    std::uint64_t ns;
  };
  // 84,000,000 ticks at 24 MHz are 3.5 seconds; the third case must stay exact to the last
  // nanosecond.
  const Case cases[] = {{24'000'000 * 3 + 12'000'000, 24'000'000, 3'500'000'000},
                        {7, 10'000'000, 700},
                        {1'000'000'001, 1'000'000'000, 1'000'000'001},
                        {3, 3, 1'000'000'000}};
  for (const Case& c : cases) EXPECT_EQ(CounterNanoseconds(c.ticks, c.frequency), c.ns) << c.frequency;
}

}  // namespace
}  // namespace gpu

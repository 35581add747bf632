/*
 * Checks the pacing sampler's text and counting logic without a running game: how the requested
 * count is read, how draws are sorted into red and white, and how samples become JSON rows. The
 * draw counters are shared by the whole process and emptied by taking them, so the counting test
 * drains them first.
 */
#include "gpu/diagnostics/pacing_samples.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace gpu {
namespace {

TEST(PacingSamples, RequestedCountReadings) {
  struct Case {
    bool diagnostics;
    std::optional<std::string> text;
    std::int64_t count;
  };
  // 0 means no sampling and -1 an unusable request. The limit of 20000 is inclusive; leading
  // blanks and a plus sign are accepted, but trailing characters are not, so "5 " fails while "
  // +7" gives 7. With diagnostics off the text does not matter.
  const Case cases[] = {{true, "20000", 20000}, {true, "3", 3},     {true, "20001", -1}, {true, "0", -1},
                        {true, "5x", -1},       {true, "5 ", -1},   {true, "", 0},       {true, std::nullopt, 0},
                        {false, "3", 0},        {true, " +7", 7}};
  for (const Case& c : cases)
    EXPECT_EQ(ParsePacingSampleCount(c.diagnostics, c.text), c.count) << c.text.value_or("unset") << c.diagnostics;
}

TEST(PacingSamples, StartDrawsCountRedAndWhiteBetweenSwaps) {
  // Constants arrive as the bit patterns of floats: 1.0, 0.5 and 0.25. The first case uses
  // 0x80000000, which is -0.0, so zero has to be recognised by value and not by its bits.
  constexpr std::uint32_t kOne = 0x3F800000, kHalf = 0x3F000000, kQuarter = 0x3E800000;
  struct Case {
    const char* what;
    std::vector<std::array<std::uint32_t, 4>> draws;
    std::uint32_t red_word, red, white;
  };
  const std::vector<Case> cases = {
      {"(0.5, -0.0, 0.0, 1.0) is red", {{kHalf, 0x80000000, 0, kOne}}, kHalf, 1, 0},
      {"(1, 1, 1, 1) is white", {{kOne, kOne, kOne, kOne}}, 0, 0, 1},
      {"two reds keep the first one's word", {{kQuarter, 0, 0, kOne}, {kHalf, 0, 0, kOne}}, kQuarter, 2, 0},
      {"four reds then white", {{kHalf, 0, 0, kOne}, {kHalf, 0, 0, kOne}, {kHalf, 0, 0, kOne}, {kHalf, 0, 0, kOne},
                                {kOne, kOne, kOne, kOne}}, kHalf, 4, 1},
  };
  // Drops whatever earlier tests in this process counted.
  TakePacingStartCounts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& c40 : c.draws) CountPacingStartDraw(c40.data());
    const PacingStartCounts counts = TakePacingStartCounts();
    EXPECT_EQ(counts.red_word, c.red_word);
    EXPECT_EQ(counts.red, c.red);
    EXPECT_EQ(counts.white, c.white);
    const PacingStartCounts next = TakePacingStartCounts();
    EXPECT_EQ(next.red + next.white + next.red_word, 0u) << "taking the counters empties them";
  }
  EXPECT_TRUE(PacingArmed());
}

TEST(PacingSamples, FileRowsStartOnNewLinesAndCarryElevenValues) {
  PacingSample samples[3];
  for (int i = 0; i < 3; ++i) {
    samples[i].counter = 123456789 + i;
    for (int w = 0; w < 7; ++w) samples[i].device_words[w] = static_cast<std::uint32_t>(w + 1);
  }
  // 1065353216 is 0x3F800000, the bits of 1.0, written in decimal in the row.
  samples[0].red_word = 1065353216;
  samples[0].red = 1;
  samples[0].white = 3;
  const std::string text = PacingSamplesText(true, 1000000000, 3, samples, 3, "[]");
  // A row is the counter, seven device words, then red_word, red and white: 1 + 7 + 3 = 11 values.
  EXPECT_NE(text.find("\"samples\":[\n[123456789,1,2,3,4,5,6,7,1065353216,1,3],\n[123456790,"), std::string::npos)
      << text;
  ASSERT_EQ(text.back(), '\n');
  const auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["mode"], "own");
  EXPECT_EQ(json["requested"], 3);
  ASSERT_EQ(json["samples"].size(), 3u);
  for (const auto& row : json["samples"]) EXPECT_EQ(row.size(), 11u);
  // Index 8 is red_word, which stays 0 in a sample where it was not set.
  EXPECT_EQ(json["samples"][1][8], 0);
  // A count of 0 must still give valid JSON, even though the array passed holds three samples.
  EXPECT_EQ(nlohmann::json::parse(PacingSamplesText(false, 1, 1, samples, 0, "[]"))["mode"], "reference");
}

}  // namespace
}  // namespace gpu

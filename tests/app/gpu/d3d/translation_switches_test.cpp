/*
 * Pins down how switch values, passed in as plain arguments, become translation settings, and what
 * the start probe helpers answer when given nothing to work on. Most parsers here compare or read
 * the whole string, so near misses such as "00", "10" or "3x" do not count as the value they begin
 * with.
 */
#include "gpu/host/translation_switches.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gpu/diagnostics/measure_swaps.h"
#include "gpu/diagnostics/start_probe.h"

namespace gpu {
namespace {

TEST(TranslationSwitchesTest, DeferredTranslation) {
  struct Case {
    const char* name;
    DeferredTranslationInputs inputs;
    bool deferred;
  };
  // Just the exact text "0" switches deferral off. Diagnostics also turn it off unless a positive
  // swap count is being measured; an invalid count of -1 does not lift that. A start variation, a
  // named start policy or a frame trace turns it off as well.
  const std::vector<Case> cases = {
      {"default", {}, true},
      {"switched off", {.deferred = "0"}, false},
      {"two characters stay on", {.deferred = "00"}, true},
      {"a word stays on", {.deferred = "no"}, true},
      {"an empty value stays on", {.deferred = ""}, true},
      {"diagnostics without measuring", {.diagnostics = true}, false},
      {"diagnostics while measuring", {.diagnostics = true, .measure_swaps = 3}, true},
      {"diagnostics with an invalid measurement", {.diagnostics = true, .measure_swaps = -1}, false},
      {"a start variation", {.start_variation = -1}, false},
      {"a start policy", {.start_policy = "policy.json"}, false},
      {"an empty start policy", {.start_policy = ""}, true},
      {"a frame trace", {.frame_trace = "3"}, false},
      {"an empty frame trace keeps the start value", {.deferred = "0", .frame_trace = ""}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(DeferredTranslationFor(c.inputs), c.deferred) << c.name;
}

TEST(TranslationSwitchesTest, PipelineModeProbeTextureAndMeasurement) {
  EXPECT_EQ(PsoAsyncModeFor(nullptr, true), 1);
  EXPECT_EQ(PsoAsyncModeFor("0", false), 0);
  // Mode 2 needs both the exact text "1" and a true flag; with the flag false the same text falls
  // back to 1, the answer for an unset switch.
  EXPECT_EQ(PsoAsyncModeFor("1", true), 2);
  EXPECT_EQ(PsoAsyncModeFor("1", false), 1);
  EXPECT_EQ(PsoAsyncModeFor("10", true), 1);
  EXPECT_EQ(PsoAsyncModeFor("x", true), 1);
  EXPECT_EQ(ProbeTextureIndexFor("12", true), 12);
  EXPECT_EQ(ProbeTextureIndexFor("12", false), 0);
  EXPECT_EQ(ProbeTextureIndexFor("", true), 0);
  // Zero means no measurement was asked for, while -1 marks a value that was given but rejected:
  // accepted counts run up to 100000, and "0" is rejected too.
  for (const auto& [value, swaps] : std::vector<std::pair<std::optional<std::string>, int>>{
           {std::nullopt, 0}, {"", 0}, {"0", -1}, {"3", 3}, {"100000", 100000}, {"100001", -1}, {"3x", -1}, {"-2", -1}})
    EXPECT_EQ(ParseMeasureSwapCount(value), swaps) << value.value_or("unset");
}

TEST(StartProbeTest, LeastFormsAnswerNothingFound) {
  EXPECT_EQ(StartVariationFor(nullptr), 0);
  EXPECT_EQ(StartVariationFor(""), 0);
  EXPECT_EQ(StartVariationFor("1"), -1);
  EXPECT_FALSE(MatchStartDraw(nullptr, 0, true, 0x82108330, 4, 6));
  EXPECT_FALSE(LoadStartPolicy().loaded);
  EXPECT_EQ(StartPolicyJson(), "null");
  const std::uint32_t words[2] = {0x01020304, 0xA0B0C0D0};
  // Words are written high byte first, whatever the host's order, so 0x01020304 becomes 1, 2, 3,
  // 4.
  EXPECT_EQ(WordsToBytes(words, 2), (std::vector<std::uint8_t>{1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
  // Seventeen bytes from 0x1FFFFFF0 would pass the physical end at 0x20000000. The base is null,
  // so the call has to give up before it reads.
  EXPECT_TRUE(CopyGuestRange(nullptr, 0x1FFFFFF0, 17).empty());
  EXPECT_TRUE(CopyGuestRange(nullptr, 0x20000000, 0).empty());
}

}  // namespace
}  // namespace gpu

/*
 * Checks how the state capture settings are turned into a configuration: each variable's own form
 * and limits, the rules between them, and what remains in the fields when loading fails. Load
 * hands the loader a lookup over a map in place of the environment, so cases need no process-wide
 * variables and cannot disturb each other. The later tests call the count and range parsers and
 * the clock mode functions directly. A range bound of -1 stands for a range that was not read.
 */
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/diagnostics/state_capture_config.h"

namespace {

using Variables = std::map<std::string, std::string>;

gpu::StateCaptureConfig Load(const Variables& variables, bool requested = true) {
  return gpu::LoadStateCaptureConfig(requested, [&](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    // A missing name gives nullopt, as an unset variable would; an empty string is passed on as a
    // value.
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

struct ConfigCase {
  const char* what;
  Variables variables;
  bool valid;
};

// Limits are tested on both sides. Frames run from 1 to 20000. A capture range may start at 0 and
// hold 64 frames: 3-66 is 66 - 3 + 1 = 64, and 3-67 is one too many. Dump and raster ranges start
// at 1 and hold at most 8. Clock text must match exactly, and start-frozen also needs a frame
// count, unlike flip-frozen.
TEST(StateCaptureConfig, ValidityFollowsEachVariableAndTheCrossChecks) {
  // Frame indices count from 0, so with 3 frames the last is 2 and capture 0-3 is refused, while
  // components, being a count, may equal 3.
  const std::vector<ConfigCase> cases = {
      {"nothing set", {}, true},
      {"clock empty is off", {{"VANTOR_NATIVE_STATE_CLOCK", ""}}, true},
      {"clock off is not a mode", {{"VANTOR_NATIVE_STATE_CLOCK", "off"}}, false},
      {"clock Flip", {{"VANTOR_NATIVE_STATE_CLOCK", "Flip"}}, false},
      {"clock flip and a blank", {{"VANTOR_NATIVE_STATE_CLOCK", "flip "}}, false},
      {"clock flip", {{"VANTOR_NATIVE_STATE_CLOCK", "flip"}}, true},
      {"flip-frozen without frames", {{"VANTOR_NATIVE_STATE_CLOCK", "flip-frozen"}}, true},
      {"start-frozen without frames", {{"VANTOR_NATIVE_STATE_CLOCK", "start-frozen"}}, false},
      {"start-frozen with frames",
       {{"VANTOR_NATIVE_STATE_CLOCK", "start-frozen"}, {"VANTOR_NATIVE_STATE_FRAMES", "3"}}, true},
      {"frames 20000", {{"VANTOR_NATIVE_STATE_FRAMES", "20000"}}, true},
      {"frames 20001", {{"VANTOR_NATIVE_STATE_FRAMES", "20001"}}, false},
      {"frames 0", {{"VANTOR_NATIVE_STATE_FRAMES", "0"}}, false},
      {"frames -3", {{"VANTOR_NATIVE_STATE_FRAMES", "-3"}}, false},
      {"frames 12x", {{"VANTOR_NATIVE_STATE_FRAMES", "12x"}}, false},
      {"components above frames",
       {{"VANTOR_NATIVE_STATE_FRAMES", "3"}, {"VANTOR_NATIVE_STATE_COMPONENTS", "4"}}, false},
      {"components without frames", {{"VANTOR_NATIVE_STATE_COMPONENTS", "1"}}, false},
      {"components up to frames",
       {{"VANTOR_NATIVE_STATE_FRAMES", "3"}, {"VANTOR_NATIVE_STATE_COMPONENTS", "3"}}, true},
      {"capture 3-66", {{"VANTOR_NATIVE_STATE_FRAMES", "100"}, {"VANTOR_NATIVE_STATE_CAPTURE", "3-66"}}, true},
      {"capture 3-67", {{"VANTOR_NATIVE_STATE_FRAMES", "100"}, {"VANTOR_NATIVE_STATE_CAPTURE", "3-67"}}, false},
      {"capture 0-3", {{"VANTOR_NATIVE_STATE_FRAMES", "100"}, {"VANTOR_NATIVE_STATE_CAPTURE", "0-3"}}, true},
      {"capture 5-4", {{"VANTOR_NATIVE_STATE_FRAMES", "100"}, {"VANTOR_NATIVE_STATE_CAPTURE", "5-4"}}, false},
      {"capture 2-3x", {{"VANTOR_NATIVE_STATE_FRAMES", "100"}, {"VANTOR_NATIVE_STATE_CAPTURE", "2-3x"}}, false},
      {"capture 2-3 and a blank",
       {{"VANTOR_NATIVE_STATE_FRAMES", "100"}, {"VANTOR_NATIVE_STATE_CAPTURE", "2-3 "}}, false},
      {"capture reaching the frame count",
       {{"VANTOR_NATIVE_STATE_FRAMES", "3"}, {"VANTOR_NATIVE_STATE_CAPTURE", "0-3"}}, false},
      {"capture without frames", {{"VANTOR_NATIVE_STATE_CAPTURE", "0-0"}}, false},
      {"dump 1-8", {{"VANTOR_NATIVE_STATE_FRAMES", "100"}, {"VANTOR_NATIVE_STATE_DUMP", "1-8"}}, true},
      {"dump 1-9", {{"VANTOR_NATIVE_STATE_FRAMES", "100"}, {"VANTOR_NATIVE_STATE_DUMP", "1-9"}}, false},
      {"dump 0-3", {{"VANTOR_NATIVE_STATE_FRAMES", "100"}, {"VANTOR_NATIVE_STATE_DUMP", "0-3"}}, false},
      {"raster 1-8", {{"VANTOR_NATIVE_STATE_FRAMES", "100"}, {"VANTOR_NATIVE_STATE_RASTER", "1-8"}}, true},
      {"raster 1-9", {{"VANTOR_NATIVE_STATE_FRAMES", "100"}, {"VANTOR_NATIVE_STATE_RASTER", "1-9"}}, false},
      {"raster 0-3", {{"VANTOR_NATIVE_STATE_FRAMES", "100"}, {"VANTOR_NATIVE_STATE_RASTER", "0-3"}}, false},
      {"raster 5-4", {{"VANTOR_NATIVE_STATE_FRAMES", "100"}, {"VANTOR_NATIVE_STATE_RASTER", "5-4"}}, false},
  };
  for (const ConfigCase& c : cases) EXPECT_EQ(Load(c.variables).valid, c.valid) << c.what;
}

// The variables also pass the cross-checks together: start-frozen has its frame count, and the
// raster range ends at 2, the last index of 3 frames.
TEST(StateCaptureConfig, TheScenesConfigurationIsReadInFull) {
  const gpu::StateCaptureConfig c = Load({{"VANTOR_NATIVE_STATE_FRAMES", "3"},
                                          {"VANTOR_NATIVE_STATE_CAPTURE", "0-0"},
                                          {"VANTOR_NATIVE_STATE_DUMP", "1-1"},
                                          {"VANTOR_NATIVE_STATE_RASTER", "1-2"},
                                          {"VANTOR_NATIVE_STATE_CLOCK", "start-frozen"}});
  EXPECT_TRUE(c.valid);
  EXPECT_EQ(c.mode, gpu::kStateClockStartFrozen);
  EXPECT_EQ(c.frames, 3);
  EXPECT_EQ(c.components, 0);
  EXPECT_EQ(std::make_pair(c.capture_first, c.capture_last), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(std::make_pair(c.dump_first, c.dump_last), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  EXPECT_EQ(std::make_pair(c.raster_first, c.raster_last), std::make_pair(std::int64_t{1}, std::int64_t{2}));
}

// Both texts would be refused with diagnostics on; here the defaults come back and the result is
// valid.
TEST(StateCaptureConfig, WithoutDiagnosticsEveryVariableIsIgnored) {
  const gpu::StateCaptureConfig c =
      Load({{"VANTOR_NATIVE_STATE_CLOCK", "off"}, {"VANTOR_NATIVE_STATE_FRAMES", "12x"}}, false);
  EXPECT_TRUE(c.valid);
  EXPECT_EQ(c.mode, gpu::kStateClockOff);
  EXPECT_EQ(c.frames, 0);
  EXPECT_EQ(c.capture_first, -1);
}

TEST(StateCaptureConfig, ABadCaptureRangeStopsLoadingBeforeTheDump) {
  const gpu::StateCaptureConfig c = Load({{"VANTOR_NATIVE_STATE_FRAMES", "9"},
                                          {"VANTOR_NATIVE_STATE_CAPTURE", "5-4"},
                                          {"VANTOR_NATIVE_STATE_DUMP", "1-1"}});
  EXPECT_FALSE(c.valid);
  // The dump text 1-1 is fine by itself, but settings after the failure keep their defaults, so -1
  // in an invalid configuration does not prove that the variable was unset.
  EXPECT_EQ(c.dump_first, -1);
}

TEST(StateCaptureConfig, CountsAndRangesParseOnTheirOwn) {
  // Unset and empty give 0 for no count, while a refused text gives -1; "0" is refused because it
  // is below the minimum of 1. A blank or plus in front passes, trailing text does not, and a
  // number too large for 64 bits gives -1 instead of wrapping.
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> counts = {
      {std::nullopt, 0}, {"", 0}, {" 7", 7}, {"+7", 7}, {"20000", 20000}, {"20001", -1}, {"0", -1},
      {"-3", -1},        {"12x", -1}, {"x", -1}, {"99999999999999999999", -1}};
  for (const auto& [text, value] : counts) EXPECT_EQ(gpu::ParseStateCount(text, 1, 20000), value) << text.value_or("unset");

  std::int64_t first = -1, last = -1;
  // Unset text succeeds and leaves first and last alone, so the caller has to preset them to -1.
  EXPECT_TRUE(gpu::ParseStateRangeText(std::nullopt, first, last, 8));
  EXPECT_EQ(first, -1);
  // Both ends count: 9 - 2 + 1 = 8, just at the limit.
  EXPECT_TRUE(gpu::ParseStateRangeText("2-9", first, last, 8));
  EXPECT_EQ(std::make_pair(first, last), std::make_pair(std::int64_t{2}, std::int64_t{9}));
  EXPECT_FALSE(gpu::ParseStateRangeText("2", first, last, 8));
}

// Modes from 2 up use the second offset and a step twice as large (2 * 833333 = 1666666). Names
// and numbers treat unknown modes differently: -1 gets the name and values of off, while 5 is
// named off yet gets the values of modes 2 to 4.
TEST(StateCaptureConfig, ModeNamesCountersAndSteps) {
  const std::vector<std::tuple<std::int32_t, std::string, std::uint32_t, std::uint32_t>> modes = {
      {-1, "off", 16532, 833333},        {0, "off", 16532, 833333},         {1, "vblank", 16532, 833333},
      {2, "flip", 16552, 1666666},       {3, "flip-frozen", 16552, 1666666}, {4, "start-frozen", 16552, 1666666},
      {5, "off", 16552, 1666666}};
  for (const auto& [mode, name, offset, step] : modes) {
    EXPECT_EQ(gpu::StateClockModeName(mode), name) << mode;
    EXPECT_EQ(gpu::StateClockCounterOffsetFor(mode), offset) << mode;
    EXPECT_EQ(gpu::StateClockStepFor(mode), step) << mode;
  }
}

}  // namespace

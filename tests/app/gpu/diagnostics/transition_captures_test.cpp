/*
 * Drives the transition logic with made-up swaps and checks which of them capture, for what
 * reason, and what a capture writes. Captures feeds a list of inputs to TransitionState::Step, one
 * call per swap in ascending order, since the state carries schedules and counts from one swap to
 * the next. Step answers a reason; CaptureTransition reads the image, shrinks it and writes the
 * file. The last test needs a published engine and the frame directory variable, both held by
 * local helper objects.
 */
#include "gpu/diagnostics/transition_captures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "published_engine.h"

namespace gpu {
namespace {

using nlohmann::json;
using testing::FileBytes;
using testing::PublishedEngine;
using testing::ScopedVariable;
using testing::ScratchFolder;

// The defaults describe a quiet swap: the same draw count each time, no key and zero texture
// totals, so a test sets just what should cause a capture.
struct SwapInput {
  std::uint64_t draws = 5;
  bool f9 = false;
  TextureTotalsNow totals;
};

// Runs swaps 1..inputs.size() and answers the swaps that capture with their reasons.
std::map<std::uint64_t, std::string> Captures(TransitionState& state, const std::vector<SwapInput>& inputs,
                                              std::uint64_t period = 1000) {
  std::map<std::uint64_t, std::string> out;
  for (std::uint64_t swap = 1; swap <= inputs.size(); ++swap) {
    const SwapInput& in = inputs[swap - 1];
    std::string reason = state.Step(period, swap, in.draws, in.totals, in.f9);
    if (!reason.empty()) out[swap] = reason;
  }
  return out;
}

std::vector<SwapInput> Draws(std::vector<std::uint64_t> draws, std::size_t swaps) {
  std::vector<SwapInput> inputs(swaps);
  // The last count repeats: {5, 500} gives swap 1 five draws and the later swaps 500. An empty
  // list has no last element and would be read out of bounds.
  for (std::size_t i = 0; i < swaps; ++i) inputs[i].draws = draws[std::min(i, draws.size() - 1)];
  return inputs;
}

TEST(TransitionCaptures, DrawClassChangesScheduleFiveCapturesKeepingTakenSlots) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> draws;  // the last repeats
    std::map<std::uint64_t, std::string> captures;
  };
  // A class change at swap s asks for s, s+1, s+3, s+10 and s+30, so one at 2 gives 2, 3, 5, 12
  // and 32. The second change at 3 wants slot 3, which is already taken by class-0-2+1, and loses
  // its +0 capture.
  const Case cases[] = {
      {"5, 500, 500",
       {5, 500},
       {{2, "class-0-2+0"}, {3, "class-0-2+1"}, {5, "class-0-2+3"}, {12, "class-0-2+10"}, {32, "class-0-2+30"}}},
      {"a second change one swap later",
       {5, 500, 5},
       {{2, "class-0-2+0"},
        {3, "class-0-2+1"},
        {4, "class-2-0+1"},
        {5, "class-0-2+3"},
        {6, "class-2-0+3"},
        {12, "class-0-2+10"},
        {13, "class-2-0+10"},
        {32, "class-0-2+30"},
        {33, "class-2-0+30"}}},
      {"steady", {399}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransitionState state;
    EXPECT_EQ(Captures(state, Draws(c.draws, 40)), c.captures);
    EXPECT_EQ(state.changes, c.captures.empty() ? 0u : (c.draws.size() == 3 ? 2u : 1u));
  }
}

TEST(TransitionCaptures, RegistryChangesAndTheFirstSwap) {
  std::vector<SwapInput> inputs(3);
  inputs[0].totals = {8, 8, 0};   // 8 registered before the first swap
  inputs[1].totals = {8, 15, 0};  // 7 more: no reason
  inputs[2].totals = {6, 15, 2};  // two forgotten
  TransitionState state;
  const auto captures = Captures(state, inputs);
  // The first swap is compared with zero totals, so its 8 registrations count as a change; swap 2
  // only carries on that schedule.
  EXPECT_EQ(captures.at(1), "registered-8+0");
  EXPECT_EQ(captures.at(2), "registered-8+1");
  EXPECT_EQ(captures.at(3), "forgot-2+0");
  EXPECT_EQ(state.changes, 2u);
}

// A held key counts once; the first press replaces scheduled entries for its
// 90 swaps; the seventh press is ignored.
TEST(TransitionCaptures, KeyPressesMarkTheNextNinetySwaps) {
  // The class changes at swap 3, inside the first press's range of swaps 2 to 91, which covers the
  // change's whole schedule up to 33.
  std::vector<SwapInput> inputs = Draws({5, 5, 500}, 1000);
  for (std::uint64_t swap : {2, 3, 4}) inputs[swap - 1].f9 = true;                     // held: one press
  for (std::uint64_t swap : {200, 300, 400, 500, 600, 700}) inputs[swap - 1].f9 = true;  // presses 2 to 6, then a seventh
  TransitionState state;
  const auto captures = Captures(state, inputs);
  EXPECT_EQ(captures.at(2), "key1+0");
  EXPECT_EQ(captures.at(3), "key1+1");  // the class change's +0 slot is taken by the press
  EXPECT_EQ(captures.at(4), "key1+2");
  EXPECT_EQ(captures.at(91), "key1+89");
  EXPECT_EQ(captures.count(92), 0u);
  EXPECT_EQ(captures.at(600), "key6+0");
  EXPECT_EQ(captures.count(700), 0u);
  EXPECT_EQ(state.presses, 6u);
}

TEST(TransitionCaptures, PeriodicCapturesStopAtTheLimit) {
  TransitionState state;
  EXPECT_EQ(Captures(state, Draws({5}, 4), 2), (std::map<std::uint64_t, std::string>{{2, "periodic"}, {4, "periodic"}}));
  state.captures = kTransitionCaptureLimit;
  // Swap 5 would capture for two reasons, by period 1 and by the jump from 5 to 500 draws; at the
  // limit the reason stays empty.
  EXPECT_EQ(state.Step(1, 5, 500, {}, false), "");
  EXPECT_EQ(state.changes, 1u);  // detection goes on
}

TEST(TransitionCaptures, SwitchesAsTheyAreRead) {
  struct Count {
    const char* text;
    std::uint64_t period;
  };
  // Leading spaces, a plus sign and trailing text are accepted, so 7x gives 7; without a leading
  // number the result is 0.
  for (const Count c : {Count{nullptr, 0}, Count{"", 0}, Count{"  12", 12}, Count{"+3", 3}, Count{"abc", 0},
                        Count{"7x", 7}}) {
    EXPECT_EQ(ParseTransitionCount(c.text), c.period) << (c.text ? c.text : "unset");
  }
  struct Reduce {
    const char* text;
    std::uint32_t reduce;
  };
  for (const Reduce c : {Reduce{nullptr, 4}, Reduce{"", 4}, Reduce{"1", 1}, Reduce{"2", 2}, Reduce{"0", 4},
                         Reduce{"3", 4}, Reduce{"8", 4}, Reduce{"two", 4}}) {
    EXPECT_EQ(ParseTransitionReduce(c.text), c.reduce) << (c.text ? c.text : "unset");
  }
}

TEST(TransitionCaptures, BoxFilterRoundsAndDropsPartialBlocks) {
  // 5 x 3 pixels, R = 2: one row of two output pixels from the top-left 4 x 2.
  std::vector<std::uint8_t> pixels(5 * 3 * 4, 0);
  const auto set = [&](int x, int y, std::uint8_t v) { pixels[(y * 5 + x) * 4] = v; };
  set(0, 0, 1), set(1, 0, 2), set(0, 1, 2), set(1, 1, 2);  // 7 / 4 rounds to 2
  set(2, 0, 1), set(3, 1, 1);                              // 2 / 4 rounds to 1 (half up)
  set(4, 0, 255), set(0, 2, 255);                          // dropped
  EXPECT_EQ(ReduceImage(pixels, 5, 3, 2), (std::vector<std::uint8_t>{2, 0, 0, 0, 1, 0, 0, 0}));
  // 1280 / 4 = 320 by 720 / 4 = 180 pixels of 4 bytes make 230400.
  EXPECT_EQ(ReduceImage(std::vector<std::uint8_t>(1280 * 720 * 4, 9), 1280, 720, 4).size(), 230400u);
}

TEST(TransitionCaptures, ACaptureWritesTheReducedFrameOrCountsAFailure) {
  ScratchFolder scratch;
  ScopedVariable folder("VANTOR_NATIVE_FRAME_DIR", scratch.path.string());
  const TextureTotalsNow totals{3, 4, 1};
  TransitionState state;
  // CaptureTransition answers bare JSON members without the outer braces, hence the wrapping here.
  const json before = json::parse("{" + CaptureTransition(state, 0x9000, 1, 5, totals, "periodic", 4) + "}");
  EXPECT_EQ(before["read"], false);  // no dispatcher yet
  EXPECT_EQ(before["fnv64"], "cbf29ce484222325");
  EXPECT_EQ(before["file"], nullptr);
  PublishedEngine engine;
  // With a reduction of 4, 8 x 4 pixels become 2 x 1, which is 8 bytes and gives the file name its
  // size.
  engine.Image(std::vector<std::uint8_t>(8 * 4 * 4, 200), 8, 4);
  const json read = json::parse("{" + CaptureTransition(state, 0x9000, 123, 5, totals, "class-0-2+0", 4) + "}");
  EXPECT_EQ(read["read"], true);
  EXPECT_EQ(read["size"], json({2, 1}));
  EXPECT_EQ(read["file"], "transition-00123-2x1.rgba");
  EXPECT_EQ(read["engine"], nullptr);
  EXPECT_EQ(read["textures_registered"], 4);
  EXPECT_EQ(FileBytes(scratch.path / "transition-00123-2x1.rgba"), std::vector<std::uint8_t>(8, 200));
  engine.Image(std::vector<std::uint8_t>(8, 200), 2, 1);  // smaller than the reduction
  const json small = json::parse("{" + CaptureTransition(state, 0x9000, 124, 5, totals, "periodic", 4) + "}");
  EXPECT_EQ(small["read"], true);
  EXPECT_EQ(small["file"], nullptr);
  EXPECT_EQ(small["fnv64"], "cbf29ce484222325");
  // All three attempts count as captures; the one without an engine and the one too small to give
  // a whole block also count as failed.
  EXPECT_EQ(state.captures, 3u);
  EXPECT_EQ(state.failed, 2u);
}

}  // namespace
}  // namespace gpu

// The interpolation clock and the logic-step gate through the three hooks of
// the title's main loop, with a counter the test moves.
#include <algorithm>
#include <cmath>

#include "../../host/journal_lines.h"
#include "gpu/host/native_switch.h"
#include "tick_fixture.h"

namespace gpu::tick::testing {
namespace {

using gpu::testing::JournalRecords;

class ClockTest : public TickFixture {
 protected:
  // Loops since the last look: how many ran the title's logic step.
  int LogicCalls() {
    // Counts and then clears the record, so a call covers just the loops since the last clearing,
    // and a second call in a row gives 0.
    const auto n = std::count(TheTitle().calls.begin(), TheTitle().calls.end(), "logic");
    TheTitle().calls.clear();
    return static_cast<int>(n);
  }
};

TEST_F(ClockTest, SixtyHertzWithThirtiethStepsAlternatesTicksAndHalfSteps) {
  UseClockRecord(kStep);
  for (int frame = 0; frame < 8; ++frame) {
    TheTitle().calls.clear();
    RunLoop(1.0 / 60.0);
    // kStep is 1/30 s, so a loop of 1/60 s adds half a step. Frame 0 ticks with alpha 0, frame 1
    // stands halfway at 0.5, and frame 2 completes the step and ticks again.
    const bool tick = frame % 2 == 0;
    SCOPED_TRACE(frame);
    EXPECT_TRUE(CurrentState()->gate);
    EXPECT_EQ(CurrentState()->tick, tick);
    EXPECT_NEAR(CurrentState()->alpha, tick ? 0.0f : 0.5f, 1e-5);
    EXPECT_EQ(PaceRate(), 60u);
    const std::vector<std::string> ticked = {"map", "logic", "frame"};
    if (tick) {
      EXPECT_EQ(TheTitle().calls, ticked);
    }
    if (!tick) {
      EXPECT_TRUE(TheTitle().calls.empty()) << "no view owner: nothing of the title runs";
    }
  }
  EXPECT_EQ(CurrentState()->ticks, 4u);
  EXPECT_EQ(CurrentState()->skipped, 4u);
  EXPECT_EQ(CurrentState()->iteration, 8u);
}

struct RateCase {
  std::int32_t frame_rate;
  float step;
  std::uint32_t fixed;
  bool gate;
  std::uint32_t pace;
};

TEST_F(ClockTest, GateAndPaceRateFollowTheDisplayRateAndTheTitlesStep) {
  // The gate needs a step longer than 1.25 display frames. At 37 Hz that limit is 0.0338 s and
  // 1/30 falls short; at 38 Hz it is 0.0329 s and 1/30 passes; at 120 Hz it is 0.0104 s and 1/50
  // passes.
  const RateCase cases[] = {
      {30, kStep, 1, false, 60},          // not requested: every hook runs the title, pace = display rate
      {37, kStep, 1, false, 30},          // 1/30 is not above 1.25/37: the title's own rate
      {38, kStep, 1, true, 38},           // above 1.25/38: gated
      {60, 0.0f, 1, false, 60},           // no clock record
      {60, kStep, 0, false, 60},          // not in fixed-step mode
      {60, 0.3f, 1, false, 60},           // step outside (0.0001, 0.25]
      {60, 0.00005f, 1, false, 60},
      {60, 0.25f, 1, true, 60},
      {60, 1.0f / 60.0f, 1, false, 60},   // the title already runs at the display rate
      {120, 1.0f / 50.0f, 1, true, 120},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frame_rate << " Hz, step " << c.step << ", fixed " << c.fixed);
    World().frame_rate = c.frame_rate;
    UseClockRecord(c.step, c.fixed);
    // Clears the counts of the case before. Otherwise the skipped frames of the gated 38 Hz case
    // would break the zero check of the case after it.
    Restart();
    TheTitle().calls.clear();
    for (int i = 0; i < 4; ++i) RunLoop(1.0 / c.frame_rate);
    EXPECT_EQ(CurrentState()->gate, c.gate);
    EXPECT_EQ(PaceRate(), c.pace);
    if (!c.gate) {
      EXPECT_EQ(LogicCalls(), 4) << "a logic step in every display frame";
    }
    if (!c.gate) {
      EXPECT_EQ(CurrentState()->skipped, 0u);
    }
  }
}

TEST_F(ClockTest, OneSecondStallCapsTheDebtOnceAndCatchesUpOneStepPerFrame) {
  const auto journal = OpenTestJournal();
  UseClockRecord(kStep);
  for (int i = 0; i < 10; ++i) RunLoop(1.0 / 60.0);
  TheTitle().calls.clear();
  // One second is worth 30 steps of 1/30 s, yet a single step runs and the rest of the debt is cut
  // down to the cap.
  RunLoop(1.0);
  EXPECT_EQ(LogicCalls(), 1) << "one logic step after the stall";
  EXPECT_FLOAT_EQ(CurrentState()->alpha, 1.0f);
  // The following frames catch up with at most one step each, then alternate.
  const bool expected[] = {true, true, false, true, false};
  // The pattern fits one whole step still owed after the stall. Adding half a step per loop gives
  // 1.5, tick, 0.5 left; 1.0, tick, 0 left; 0.5, no tick; 1.0, tick; 0.5, no tick.
  for (const bool tick : expected) {
    RunLoop(1.0 / 60.0);
    EXPECT_EQ(CurrentState()->tick, tick) << "iteration " << CurrentState()->iteration;
    EXPECT_LE(LogicCalls(), 1);
  }
  while (CurrentState()->iteration < 300) RunLoop(1.0 / 60.0);
  // The loop above ends exactly at iteration 300, where a periodic record is written, so that
  // record is the last one. Its capped count of 1 covers the whole run.
  const auto records = JournalRecords(journal, "native-d3d-tick");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["reason"], "periodic");
  EXPECT_EQ(records.back()["iteration"], 300);
  EXPECT_EQ(records.back()["capped"], 1);
  EXPECT_EQ(records.back()["frame_rate"], 60);
  EXPECT_EQ(records.back()["pace_rate"], 60);
  EXPECT_EQ(records.back()["view_time"], 1);
  EXPECT_EQ(records.front()["reason"], "mode") << "the gate engaging";
}

struct EnvironmentCase {
  const char* interpolation;  // VANTOR_NATIVE_STATE_INTERPOLATION, null: unset
  const char* rate;           // VANTOR_NATIVE_FRAME_RATE, null: unset
  std::int32_t frame_rate;
  bool requested;
  std::uint32_t display;
};

TEST_F(ClockTest, EnvironmentOverridesTheRequestAndTheDisplayRate) {
  // A rate of 29, 241 or -60 is ignored and the display rate stays 60, while 240 is taken and
  // "75fps" counts as 75. An accepted rate alone does not request interpolation. For the switch,
  // "1" requests it at 30 as well, and "0" and "yes" turn it off at 60.
  const EnvironmentCase cases[] = {
      {nullptr, "29", 30, false, 60},  {nullptr, "241", 30, false, 60}, {nullptr, "240", 30, false, 240},
      {nullptr, "75fps", 30, false, 75}, {nullptr, "-60", 60, true, 60}, {"0", nullptr, 60, false, 60},
      {"1", nullptr, 30, true, 60},    {"", nullptr, 60, true, 60},     {"yes", nullptr, 60, false, 60},
  };
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.interpolation ? c.interpolation : "unset") << " / "
                                      << (c.rate ? c.rate : "unset") << " / " << c.frame_rate);
    // Lives for one pass of the loop, so that the variables of one case do not reach the next. The
    // null entries depend on this.
    ScopedEnvironment environment;
    if (c.interpolation) environment.Set("VANTOR_NATIVE_STATE_INTERPOLATION", c.interpolation);
    if (c.rate) environment.Set("VANTOR_NATIVE_FRAME_RATE", c.rate);
    World().frame_rate = c.frame_rate;
    // Comes after the variables and the frame rate are set, so that the checks see the new values.
    Restart();
    EXPECT_EQ(InterpolationRequested(), c.requested);
    EXPECT_EQ(DisplayRate(), c.display);
  }
}

TEST_F(ClockTest, F8FlipsOncePerPressAndTurnsTheGateOff) {
  // Without this switch the status text is empty and F8 has no effect, as the next test shows.
  environment_.Set("VANTOR_NATIVE_STATE_INTERPOLATION", "1");
  Restart();
  const auto journal = OpenTestJournal();
  UseClockRecord(kStep);
  RunLoop(1.0 / 60.0);
  RunLoop(1.0 / 60.0);
  EXPECT_EQ(StatusText(), "F8: interpolado");
  // The key stays down for five loops but flips once, on going down. The loop after the release
  // lets the key be seen up, so that the next press counts as a new one.
  World().keys[2] = true;
  for (int i = 0; i < 5; ++i) RunLoop(1.0 / 60.0);
  World().keys[2] = false;
  RunLoop(1.0 / 60.0);
  EXPECT_FALSE(CurrentState()->gate);
  EXPECT_EQ(StatusText(), "F8: 1/60 s");
  auto f8 = [&] {
    // Reads the journal again on each call, so the count takes in the flips made since the last
    // one.
    const auto records = JournalRecords(journal, "native-d3d-tick");
    return std::count_if(records.begin(), records.end(), [](const auto& r) { return r["reason"] == "f8"; });
  };
  EXPECT_EQ(f8(), 1);
  World().keys[2] = true;
  RunLoop(1.0 / 60.0);
  World().keys[2] = false;
  RunLoop(1.0 / 60.0);
  EXPECT_EQ(f8(), 2);
  EXPECT_TRUE(CurrentState()->gate);
}

TEST_F(ClockTest, StatusTextNeedsTheInterpolationSwitch) {
  struct Case {
    const char* interpolation;
    const char* transforms;
    float step;
    const char* text;
  };
  // With the switch on, transforms set to "0" change the text to plain ticks. A step of 0 keeps
  // the gate shut, which the text marks with "(fora)".
  const Case cases[] = {
      {nullptr, nullptr, kStep, ""},
      {"1", nullptr, kStep, "F8: interpolado"},
      {"1", "0", kStep, "F8: ticks"},
      {"1", nullptr, 0.0f, "F8: ticks (fora)"},
  };
  for (const Case& c : cases) {
    ScopedEnvironment environment;
    if (c.interpolation) environment.Set("VANTOR_NATIVE_STATE_INTERPOLATION", c.interpolation);
    if (c.transforms) environment.Set("VANTOR_NATIVE_INTERPOLATION_TRANSFORMS", c.transforms);
    Restart();
    UseClockRecord(c.step);
    RunLoop(1.0 / 60.0);
    EXPECT_EQ(StatusText(), c.text);
  }
  // F8 does nothing without the switch.
  Restart();
  UseClockRecord(kStep);
  World().keys[2] = true;
  RunLoop(1.0 / 60.0);
  EXPECT_TRUE(CurrentState()->gate);
}

TEST_F(ClockTest, FrameRateChangeResetsTheClockOnceAtTheNextMapStep) {
  const auto journal = OpenTestJournal();
  UseClockRecord(kStep);
  // The fourth loop leaves half a step owed. A loop at 120 Hz adds a quarter, making 0.75, so
  // without a reset the next loop would not tick. The tick checked below therefore proves the
  // restart.
  for (int i = 0; i < 4; ++i) RunLoop(1.0 / 60.0);
  EXPECT_FALSE(CurrentState()->tick);
  World().frame_rate = 120;
  for (int i = 0; i < 3; ++i) {
    RunLoop(1.0 / 120.0);
    if (i == 0) {
      EXPECT_TRUE(CurrentState()->tick) << "the clock restarts with a tick";
    }
    if (i == 0) {
      EXPECT_FLOAT_EQ(CurrentState()->alpha, 0.0f);
    }
  }
  const auto records = JournalRecords(journal, "native-live-frame-rate");
  // One record is for the 60 Hz at the start and one for the change. The three loops at 120 Hz add
  // no more than that.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["frame_rate"], 60);
  EXPECT_EQ(records[1]["frame_rate"], 120);
  EXPECT_EQ(records[1]["clock_reset"], true);
  EXPECT_EQ(DisplayRate(), 120u);
  EXPECT_EQ(CurrentState()->iteration, 7u) << "the iteration count survives the reset";
}

TEST_F(ClockTest, FramesWithoutALogicStepRunOnlyTheViewBlock) {
  environment_.Set("VANTOR_NATIVE_VIEW_SECTOR_SWITCH", "1");
  Restart();
  UseClockRecord(kStep);
  // The blocks must cover the words used below: 0x8C8 in the owner, 0x30 in the attached object
  // and 0x90 in the record.
  const std::uint32_t owner = Alloc(0x900);
  const std::uint32_t attached = Alloc(0x40);
  const std::uint32_t record = Alloc(0x100);
  SetWord(kViewOwnerWord, owner);
  SetWord(kAttachedObjectWord, attached);
  SetWord(attached + 0x30, record);
  SetWord(kViewSectorWord, 0x1234);
  // Starts at a value other than the expected 1, so the later check cannot pass unless the block
  // end was reached.
  std::uint64_t block_r4 = 99;
  bool in_frame_at_end = false;
  TheTitle().block_end = [&](PPCContext& ctx, std::uint8_t*) {
    block_r4 = ctx.r4.u64;
    in_frame_at_end = InFrameHook();
  };
  RunLoop(1.0 / 60.0);
  // The first loop ticks and runs the title's full frame, so its calls are dropped. The second is
  // the frame without a logic step.
  TheTitle().calls.clear();
  RunLoop(1.0 / 60.0);
  ASSERT_FALSE(CurrentState()->tick);
  // The whole list is compared, so the order counts too. The sector word 0x1234 appears in decimal
  // as 4660.
  const std::vector<std::string> view_only = {"view", "view-update", "display r3=" + std::to_string(attached),
                                              "sector r3=4660", "block-end"};
  EXPECT_EQ(TheTitle().calls, view_only);
  // The view block links both ways: the owner gets the attached object, and the record behind that
  // object gets the owner.
  EXPECT_EQ(Word(owner + 0x8C8), attached);
  EXPECT_EQ(Word(record + 0x90), owner);
  EXPECT_EQ(block_r4, 1u);
  EXPECT_TRUE(in_frame_at_end);
  EXPECT_FALSE(InFrameHook());
  EXPECT_FALSE(FrameGateOpen());

  // The title's blocker word stops the view-only block.
  SetWord(kViewBlockerWord, 1);
  // This loop ticks again and its calls are dropped. The next has no logic step, and with the
  // blocker set it runs nothing at all.
  RunLoop(1.0 / 60.0);
  TheTitle().calls.clear();
  RunLoop(1.0 / 60.0);
  EXPECT_TRUE(TheTitle().calls.empty());
}

TEST_F(ClockTest, RendererOffLeavesEveryHookToTheTitle) {
  // With the switch off, the four loops run four logic steps and the clock does not count them, so
  // its iteration stays at 0.
  host::ResetNativeRendererSwitch();
  UseClockRecord(kStep);
  for (int i = 0; i < 4; ++i) RunLoop(1.0 / 60.0);
  EXPECT_EQ(LogicCalls(), 4);
  EXPECT_EQ(CurrentState()->iteration, 0u);
  // Turned on again for the tests that follow, since the switch belongs to the process and not to
  // the fixture.
  host::SwitchNativeRendererOn();
}

}  // namespace
}  // namespace gpu::tick::testing

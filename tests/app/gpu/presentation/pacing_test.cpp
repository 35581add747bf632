// Swap pacing, the time-step rewrite and the frame meter on a fake counter.
#include "gpu/presentation/pacing.h"

#include <gtest/gtest.h>

#include <cstring>

#include "gpu/presentation/frame_meter.h"
#include "gpu/presentation/time_step.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"

namespace gpu {
namespace {

// Drives the pacing code with time that the tests control, so waits and lateness can be checked to
// the tick. FakeCounter gives the SwapPacer a clock whose sleep and spin calls advance one `now`,
// which the tests also move by hand as frame work. The TimeStep fixture keeps a guest record whose
// float at offset 76 is set, passed through the TimeStepRewriter and read back, with timestamps in
// nanoseconds. State builds up from call to call within a test, so the order of calls is part of
// what is checked.
constexpr std::int64_t kFrequency = 10'000'000;  // 100 ns ticks

// A counter that moves only when the pacer sleeps or spins, or when the test
// lets frame work pass.
struct FakeCounter {
  std::int64_t now = 1'000'000;
  std::uint64_t sleeps = 0;
  bool timer_fails = false;
  // The callbacks capture `this`, so the counter must outlive the pacer and stay where it is; the
  // tests declare it first.
  PacingClock Clock() {
    return PacingClock{[this] { return now; }, [] { return kFrequency; },
                       [this](std::int64_t ticks) {
                         ++sleeps;
                         // Time moves by the full request even when failure is reported, so
                         // timer_fails exercises the pacer's bookkeeping, not a short sleep.
                         now += ticks;
                         return !timer_fails;
                       },
                       [this] { now += 10; }};
  }
};

TEST(SwapPacer, SwapsFollowTheIntervalCadence) {
  struct Case {
    std::uint32_t interval, rate;
    std::int64_t period;
  };
  // Periods round down to whole ticks: 10,000,000 / 60 gives 166,666. In the last row the rate of
  // 120 decides the period, 83,333 ticks, and the interval of 4 has no say.
  const Case cases[] = {{1, 0, kFrequency / 60}, {2, 0, 2 * kFrequency / 60}, {4, 120, kFrequency / 120}};
  for (const Case& c : cases) {
    FakeCounter counter;
    SwapPacer pacer(counter.Clock());
    pacer.Pace(c.interval, c.rate);  // the first swap only sets a deadline
    const std::int64_t first = counter.now;
    for (int i = 0; i < 10; ++i) {
      counter.now += c.period / 4;  // the frame's work
      pacer.Pace(c.interval, c.rate);
    }
    EXPECT_EQ(pacer.waited(), 10u);
    EXPECT_EQ(pacer.late(), 0u);
    EXPECT_GE(counter.now - first, 10 * c.period);
    // Spinning moves in 10-tick steps, so a swap may leave slightly past its deadline; 100 ticks,
    // or 10 µs, is the room for all ten swaps together.
    EXPECT_LT(counter.now - first, 10 * c.period + 100) << "leaves within microseconds of the deadline";
  }
}

TEST(SwapPacer, ArrivingAtTheDeadlineIsLateByZeroAndALateFrameRestartsTheCadence) {
  FakeCounter counter;
  SwapPacer pacer(counter.Clock());
  pacer.Pace(1, 0);
  // Landing exactly on the deadline leaves nothing to wait for, so it counts as late, by 0 µs.
  counter.now += kFrequency / 60;
  pacer.Pace(1, 0);
  EXPECT_EQ(pacer.late(), 1u);
  EXPECT_EQ(pacer.max_late_us(), 0u);
  counter.now += kFrequency / 60 + kFrequency / 100;  // 10 ms late
  pacer.Pace(1, 0);
  EXPECT_EQ(pacer.late(), 2u);
  EXPECT_EQ(pacer.max_late_us(), 10000u);
  const std::int64_t restart = counter.now;
  pacer.Pace(1, 0);
  EXPECT_EQ(counter.now - restart, kFrequency / 60 + 0) << "the next deadline counts from the late arrival";
  // The four paced swaps are the first, which is neither waited nor late, then two late ones and
  // one waited.
  EXPECT_EQ(pacer.Stats(),
            R"({"interval":1,"rate":0,"paced":4,"waited":1,"late":2,"max_late_us":10000,"timer_failures":0,)"
            R"("period":"1/60 s"})");
}

TEST(SwapPacer, AChangedIntervalStartsANewCadenceAndTimerFailuresAreCounted) {
  FakeCounter counter;
  counter.timer_fails = true;
  SwapPacer pacer(counter.Clock());
  pacer.Pace(2, 0);
  pacer.Pace(2, 0);
  EXPECT_EQ(pacer.timer_failures(), 1u) << "the remaining time was spun";
  EXPECT_EQ(pacer.waited(), 1u);
  const std::int64_t before = counter.now;
  pacer.Pace(1, 60);
  EXPECT_EQ(counter.now, before) << "a new cadence does not wait out the old one";
  EXPECT_EQ(pacer.Stats().find(R"("period":"1/60 s")") != std::string::npos, true);
}

TEST(SwapInterval, OnlyOneToFourIsAnOverride) {
  const std::pair<const char*, std::uint32_t> cases[] = {{nullptr, 0}, {"", 0}, {"1", 1}, {"2", 2}, {"4", 4},
                                                         {"5", 0},     {"x", 0}, {"0", 0}, {"-1", 0}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseSwapInterval(text), expected) << (text ? text : "unset");
  // The text is matched, not its numeric value: unset is on, "0" is off, and "00" is on again.
  EXPECT_TRUE(SwitchOn(nullptr));
  EXPECT_FALSE(SwitchOn("0"));
  EXPECT_TRUE(SwitchOn("00"));
}

class TimeStep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    record_ = memory_.SystemHeapAlloc(128, 32);
    ASSERT_NE(record_, 0u);
    Store(72, 1);
  }
  void Store(std::uint32_t offset, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(record_ + offset), value);
  }
  void SetStep(float value) {
    // The float travels as a byte-swapped 32-bit word, and memcpy moves its bits without breaking
    // the aliasing rules.
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    Store(76, bits);
  }
  float Step() {
    const std::uint32_t bits = vantor::load_and_swap<std::uint32_t>(memory_.TranslateVirtual(record_ + 76));
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
  }
  std::uint8_t* base() { return memory_.virtual_membase(); }
  vantor::memory::Memory memory_;
  std::uint32_t record_ = 0;
};

TEST_F(TimeStep, AForcedIntervalOfOneHalvesTheTitlesStep) {
  TimeStepRewriter rewriter(true, false);
  SetStep(2.0f / 60);
  rewriter.Rewrite(base(), record_, 2, false, 1, 1'000'000);
  EXPECT_FLOAT_EQ(Step(), 1.0f / 60);
  // The record now holds the rewriter's own 1/60. It has to be recognised, or a second halving
  // would give 1/120.
  rewriter.Rewrite(base(), record_, 2, false, 1, 17'666'666);
  EXPECT_FLOAT_EQ(Step(), 1.0f / 60) << "the last value written is kept";
  // 0.05 is neither the title's 2/60 nor the 1/60 written last, so it is kept and counted as
  // foreign.
  SetStep(0.05f);
  rewriter.Rewrite(base(), record_, 2, false, 1, 34'333'333);
  EXPECT_FLOAT_EQ(Step(), 0.05f) << "a step of the title's own is left alone";
  EXPECT_EQ(rewriter.foreign_fixed(), 1u);
}

TEST_F(TimeStep, TheAdaptiveStepCatchesUpAfterASlowFrameButNeverAboveTheRatio) {
  TimeStepRewriter rewriter(true, true);
  SetStep(2.0f / 60);
  std::int64_t now = 1'000'000'000;
  rewriter.Rewrite(base(), record_, 2, false, 1, now);  // first rewrite: one step of debt
  EXPECT_FLOAT_EQ(Step(), 1.0f / 60);
  // 33.3 ms holds two 60 Hz units, so the step becomes 2/60 and step_units reads 2.
  now += 33'333'333;  // a frame of 1/30 s
  rewriter.Rewrite(base(), record_, 2, false, 1, now);
  EXPECT_FLOAT_EQ(Step(), 2.0f / 60);
  EXPECT_EQ(rewriter.step_units(), 2u);
  now += 1'000'000'000;  // a 1 s stall caps the debt
  rewriter.Rewrite(base(), record_, 2, false, 1, now);
  EXPECT_FLOAT_EQ(Step(), 2.0f / 60) << "never more than the ratio";
  now += 16'666'667;
  rewriter.Rewrite(base(), record_, 2, false, 1, now);
  EXPECT_LE(Step(), 2.0f / 60 + 1e-6f);
}

TEST_F(TimeStep, InterpolationPutsTheTitlesStepBackOnceAndTheRewriteCanBeSwitchedOff) {
  TimeStepRewriter rewriter(true, false);
  SetStep(2.0f / 60);
  rewriter.Rewrite(base(), record_, 2, false, 1, 1);
  ASSERT_FLOAT_EQ(Step(), 1.0f / 60);
  // Putting 2/60 back is a write as well, which makes two rewrites in all.
  rewriter.Rewrite(base(), record_, 2, true, 0, 2);
  EXPECT_FLOAT_EQ(Step(), 2.0f / 60);
  EXPECT_EQ(rewriter.rewrites(), 2u);

  TimeStepRewriter off(false, true);
  SetStep(2.0f / 60);
  off.Rewrite(base(), record_, 2, false, 1, 3);
  EXPECT_FLOAT_EQ(Step(), 2.0f / 60);
  EXPECT_EQ(off.rewrites(), 0u);
}

TEST(FrameMeter, EvenSixtyHertzSwapsReadSixtyFramesPerSecond) {
  FrameMeter meter;
  std::int64_t now = 5'000'000;
  int readings = 0;
  std::optional<MeterReading> last;
  // Sixty swaps a second, one second and a little (the tick is not a whole divisor).
  for (int i = 0; i <= 62; ++i, now += kFrequency / 60) {
    if (auto reading = meter.Swap(now, kFrequency)) {
      ++readings;
      last = reading;
    }
  }
  // Thirty periods of 166,666 ticks make 4,999,980, just short of half a second, so the
  // half-second marks are passed at the 31st and 62nd period; hence the loop's bound.
  EXPECT_EQ(readings, 2) << "twice a second";
  ASSERT_TRUE(last);
  EXPECT_EQ(MeterTitle("Corvanth", *last, ""), "Corvanth | 60.0 fps | 16.7 ms (max 16.7)");
  EXPECT_EQ(MeterTitle("Corvanth", *last, "interpolation 60 Hz"),
            "Corvanth | 60.0 fps | 16.7 ms (max 16.7) | interpolation 60 Hz");
}

}  // namespace
}  // namespace gpu

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace quenmark::platform {
namespace {

TEST(PlatformClock, CounterAdvancesAtAFixedFrequency) {
  const std::int64_t frequency = CounterFrequency();
  EXPECT_GT(frequency, 0);
  EXPECT_EQ(CounterFrequency(), frequency);
  const std::int64_t before = QueryCounter();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::int64_t after = QueryCounter();
  // At least 20 ms of counter time passed.
  EXPECT_GE(after - before, frequency / 50);
}

TEST(PlatformClock, DurationConversions) {
  struct Case {
    std::int64_t ticks;
    std::int64_t frequency;
    std::int64_t units;
    std::int64_t milliseconds;
  };
  const Case cases[] = {
      {0, 1'000'000'000, 1, 0},
      {-5'000'000, 1'000'000'000, 1, 0},  // negative: the minimum wait, no plain sleep
      {99, 1'000'000'000, 1, 0},          // below one unit still waits one
      {250, 1'000'000'000, 2, 0},         // truncated toward zero
      {999'999, 1'000'000'000, 9'999, 0},  // below a millisecond: no plain sleep
      {1'500'000, 1'000'000'000, 15'000, 1},
      {3, 3, 10'000'000, 1000},
      // A long duration does not overflow the intermediate product.
      {4'000'000'000'000'000, 1'000'000'000, 40'000'000'000'000, 4'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    EXPECT_EQ(TicksToTimerUnits(c.ticks, c.frequency), c.units);
    EXPECT_EQ(TicksToMilliseconds(c.ticks, c.frequency), c.milliseconds);
  }
}

TEST(PlatformClock, PreciseSleepWaitsAtLeastTheDurationAndAtMostOneSecond) {
  const std::int64_t frequency = CounterFrequency();
  std::int64_t start = QueryCounter();
  EXPECT_TRUE(PreciseSleep(frequency / 100));  // 10 ms
  EXPECT_GE(QueryCounter() - start, frequency / 100);

  // Zero and negative durations return (after the minimum wait) and report success.
  EXPECT_TRUE(PreciseSleep(0));
  EXPECT_TRUE(PreciseSleep(-frequency));

  // A three-second request is cut at the one-second longest wait.
  start = QueryCounter();
  EXPECT_TRUE(PreciseSleep(3 * frequency));
  const std::int64_t elapsed = QueryCounter() - start;
  EXPECT_GE(elapsed, frequency * 99 / 100);
  EXPECT_LT(elapsed, frequency * 3) << "not cut: a loaded machine may stretch the one second, never to three";

  // The timer is reused: a short sleep right after the cut one is short again.
  start = QueryCounter();
  EXPECT_TRUE(PreciseSleep(frequency / 1000));
  EXPECT_LT(QueryCounter() - start, frequency / 2);
}

TEST(PlatformClock, EveryThreadSleepsOnItsOwnTimer) {
  bool results[4] = {};
  std::thread threads[4];
  for (int i = 0; i < 4; ++i) {
    threads[i] = std::thread([&results, i] { results[i] = PreciseSleep(CounterFrequency() / 200); });
  }
  for (auto& thread : threads) thread.join();
  for (bool result : results) EXPECT_TRUE(result);
  CpuPause();
}

}  // namespace
}  // namespace quenmark::platform

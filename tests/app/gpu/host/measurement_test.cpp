#include "gpu/host/measurement.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace gpu {
namespace {

// The switch is decided once per process from the environment, so each case
// runs in a fresh child process that sets the environment first; the child
// exits 0 when every check holds and names the first one that does not.
#define MEASUREMENT_CHECK(condition)                            \
  do {                                                          \
    if (!(condition)) {                                         \
      std::fprintf(stderr, "check failed: %s\n", #condition);   \
      std::exit(1);                                             \
    }                                                           \
  } while (false)

TEST(MeasurementTest, EverythingStaysZeroWithoutDiagnostics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VANTOR_NATIVE_DIAGNOSTICS", "yes", 1);
        MEASUREMENT_CHECK(!MeasurementEnabled());
        { SlotTimer timer(kSlotDispatchRoundTrip); }
        AddCounter(kCounterDrawBatches, 5);
        MEASUREMENT_CHECK(TakeSlot(kSlotDispatchRoundTrip).calls == 0);
        MEASUREMENT_CHECK(TakeCounter(kCounterDrawBatches) == 0u);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MeasurementTest, TimersAndCountersAddWithDiagnosticsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
        MEASUREMENT_CHECK(MeasurementEnabled());
        {
          SlotTimer timer(kSlotEngineOperation);
          timer.Stop();
        }  // stopped early, then ended: one call
        { SlotTimer off(kSlotOff); }
        AddCounter(kCounterStageWaits, 2);
        AddCounter(kCounterStageWaits, 3);
        MEASUREMENT_CHECK(TakeSlot(kSlotEngineOperation).calls == 1);
        MEASUREMENT_CHECK(TakeSlot(kSlotEngineOperation).calls == 0);  // taking resets
        MEASUREMENT_CHECK(TakeCounter(kCounterStageWaits) == 5u);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(kSlotNames[33], "translate");
  EXPECT_EQ(kCounterNames[38], "draws_fusable");
}

}  // namespace
}  // namespace gpu

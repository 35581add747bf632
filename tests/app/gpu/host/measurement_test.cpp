#include "gpu/host/measurement.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace gpu {
namespace {

// Each case runs in its own process (CTest), so the once-per-process switch is
// decided by the environment the case sets first.
TEST(MeasurementTest, EverythingStaysZeroWithoutDiagnostics) {
  setenv("VANTOR_NATIVE_DIAGNOSTICS", "yes", 1);
  if (MeasurementEnabled()) GTEST_SKIP() << "diagnostics were switched on earlier in this process";
  { SlotTimer timer(kSlotDispatchRoundTrip); }
  AddCounter(kCounterDrawBatches, 5);
  EXPECT_EQ(TakeSlot(kSlotDispatchRoundTrip).calls, 0);
  EXPECT_EQ(TakeCounter(kCounterDrawBatches), 0u);
}

TEST(MeasurementTest, TimersAndCountersAddWithDiagnosticsOn) {
  setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
  if (!MeasurementEnabled()) GTEST_SKIP() << "diagnostics were decided off earlier in this process";
  {
    SlotTimer timer(kSlotEngineOperation);
    timer.Stop();
  }  // stopped early, then ended: one call
  { SlotTimer off(kSlotOff); }
  AddCounter(kCounterStageWaits, 2);
  AddCounter(kCounterStageWaits, 3);
  EXPECT_EQ(TakeSlot(kSlotEngineOperation).calls, 1);
  EXPECT_EQ(TakeSlot(kSlotEngineOperation).calls, 0);  // taking resets
  EXPECT_EQ(TakeCounter(kCounterStageWaits), 5u);
  EXPECT_EQ(kSlotNames[33], "translate");
  EXPECT_EQ(kCounterNames[38], "draws_fusable");
}

}  // namespace
}  // namespace gpu

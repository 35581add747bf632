/*
 * Returns the guest clock's tick frequency as a 64-bit r3.
 */
#include "vantor/clock.h"
#include "vantor/kernel/exports.h"

PPC_FUNC_IMPL(__imp__KeQueryPerformanceFrequency) {
  (void)base;
  ctx.r3.u64 = vantor::Clock::guest_tick_frequency();
}

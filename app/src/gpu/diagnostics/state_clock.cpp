/*
 * Answers the guest's time-base read with a starting time plus a fixed step per counted device
 * event. StateClockHook hands the configured mode to ReadStateClock, which forwards to the
 * replaced routine or takes the counted or the frozen path. The counted path fixes its own
 * starting point on the first read with a known device, while the frozen path waits for
 * SwitchFrozenClock.
 */
#include "gpu/diagnostics/state_clock.h"

#include <vantor/byte_order.h>

#include "gpu/diagnostics/state_capture_config.h"
#include "gpu/host/guest_thread.h"

namespace gpu {
namespace {

constexpr std::uint32_t kHighestBackChainSlot = 0xEFFFFFF7u;

std::uint32_t DeviceWord(std::uint8_t* base, std::uint32_t device, std::uint32_t offset) {
  return vantor::load_and_swap<std::uint32_t>(base + device + offset);
}

// High word first, both big-endian: the same bytes as the single 64-bit value that
// ReadCountedClock loads from the replaced routine's answer.
void StoreTimeBase(std::uint8_t* base, std::uint32_t out, std::uint64_t value) {
  vantor::store_and_swap<std::uint32_t>(base + out, static_cast<std::uint32_t>(value >> 32));
  vantor::store_and_swap<std::uint32_t>(base + out + 4, static_cast<std::uint32_t>(value));
}

// The 32-bit subtraction survives a counter wrap: from 0xFFFFFFFE to 1 counts 3 events, which at
// the flip step adds 4999998 ticks.
std::uint64_t Advanced(std::uint64_t from, std::uint32_t step, std::uint32_t counter, std::uint32_t v0) {
  return from + std::uint64_t{step} * static_cast<std::uint32_t>(counter - v0);
}

// Vblank and Flip: the first read with the device known switches the clock
// and answers the real time base; later reads move only with counted events.
void ReadCountedClock(StateClock& clock, std::int32_t mode, PPCContext& ctx, std::uint8_t* base, PPCFunc* replaced,
                      GuestReader read) {
  const std::uint32_t device = clock.device.load(std::memory_order_acquire);
  if (device == 0) return replaced(ctx, base);
  RecordClockCensus(clock, ctx, base, read);
  // Taken before the replaced routine runs, since that call may change r3.
  const std::uint32_t out = ctx.r3.u32;
  const std::uint32_t offset = StateClockCounterOffsetFor(mode);
  if (!clock.switched.load(std::memory_order_acquire)) {
    std::unique_lock lock(clock.switch_mutex);
    // Tested again under the mutex, so a thread that waited here while another switched goes on to
    // the counted value.
    if (!clock.switched.load(std::memory_order_acquire)) {
      replaced(ctx, base);
      const std::uint64_t q0 = vantor::load_and_swap<std::uint64_t>(base + out);
      clock.q0.store(q0, std::memory_order_relaxed);
      clock.v0.exchange(DeviceWord(base, device, offset));
      clock.last.exchange(q0);
      clock.calls.fetch_add(1);
      // Pairs with the acquiring loads: a thread that sees true also sees q0 and v0.
      clock.switched.store(true, std::memory_order_release);
      return;
    }
  }
  const std::uint64_t value = Advanced(clock.q0.load(std::memory_order_relaxed), StateClockStepFor(mode),
                                       DeviceWord(base, device, offset), clock.v0.load());
  StoreTimeBase(base, out, value);
  clock.last.store(value);
  clock.calls.fetch_add(1);
  ctx.r3.u64 = 1;
}

// Does not call the replaced routine. Until the switch it answers the constant; one flip after it,
// 50000000 + 1666666 = 51666666.
void ReadFrozenClock(StateClock& clock, PPCContext& ctx, std::uint8_t* base, GuestReader read) {
  std::uint64_t value = kFrozenTimeBase;
  const std::uint32_t device = clock.device.load(std::memory_order_acquire);
  if (device != 0) {
    RecordClockCensus(clock, ctx, base, read);
    if (clock.switched.load(std::memory_order_acquire)) {
      value = Advanced(kFrozenTimeBase, kFlipStep, DeviceWord(base, device, kDeviceFlipCounter), clock.v0.load());
    }
  }
  StoreTimeBase(base, ctx.r3.u32, value);
  clock.last.store(value);
  clock.calls.fetch_add(1);
  ctx.r3.u64 = 1;
}

}  // namespace

StateClock& CurrentStateClock() {
  static StateClock* clock = new StateClock;  // lives until the process ends
  return *clock;
}

void ReadStateClock(StateClock& clock, std::int32_t mode, PPCContext& ctx, std::uint8_t* base, PPCFunc* replaced,
                    GuestReader read) {
  // Covers the invalid mode as well as off.
  if (mode <= kStateClockOff) return replaced(ctx, base);
  if (mode == kStateClockVblank || mode == kStateClockFlip) return ReadCountedClock(clock, mode, ctx, base, replaced, read);
  ReadFrozenClock(clock, ctx, base, read);
}

void StateClockHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* replaced) {
  ReadStateClock(CurrentStateClock(), CurrentStateCaptureConfig().mode, ctx, base, replaced);
}

void RecordClockCensus(StateClock& clock, PPCContext& ctx, std::uint8_t* base, GuestReader read) {
  if (!clock.census_on.load(std::memory_order_relaxed)) return;
  std::uint32_t caller = 0;
  std::uint32_t chain = 0;
  // Follows the back chain one frame up and takes the word 8 bytes below it as the caller's return
  // address, or 0 if unreadable.
  if (ctx.r1.u32 != 0 && ReadGuestWord(read, base, ctx.r1.u32, chain)) {
    // A chain of 0 wraps to 0xFFFFFFF8, which the limit refuses before a read.
    const std::uint32_t slot = chain - 8;
    if (slot > kHighestBackChainSlot || !ReadGuestWord(read, base, slot, caller)) caller = 0;
  }
  const auto key = std::make_tuple(host::CallingGuestThread(), static_cast<std::uint32_t>(ctx.lr), caller);
  std::lock_guard lock(clock.census_mutex);
  ++clock.census[key];
}

void SwitchFrozenClock(StateClock& clock, std::uint32_t flips) {
  clock.v0.exchange(flips);
  clock.switched.store(true, std::memory_order_release);
}

}  // namespace gpu

#pragma once
// The state capture's deterministic clock: the title's time-base read answers
// a value that moves only with counted display events once the clock has
// switched, so an own run and a reference run see the same time per frame;
// and the census of who reads the time base while recording.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include "gpu/diagnostics/guest_reads.h"
#include "vantor/ppc_context.h"

namespace gpu {

// The frozen modes' value before the switch: 1 s of the 50 MHz time base.
inline constexpr std::uint64_t kFrozenTimeBase = 50000000;

// (guest thread, lr, caller lr) -> reads.
using ClockCensus = std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::uint64_t>;

// The clock's state for the whole process. Guest threads read it while the
// swap thread switches it, so every field is atomic; `q0` and `v0` are stored
// before `switched` is published.
struct StateClock {
  std::atomic<std::uint32_t> device{0};
  std::atomic<bool> switched{false};
  std::atomic<std::uint64_t> q0{0};
  std::atomic<std::uint32_t> v0{0};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> last{0};
  std::atomic<bool> census_on{false};
  std::mutex switch_mutex;
  std::mutex census_mutex;
  ClockCensus census;
};

StateClock& CurrentStateClock();

// One time-base read in `mode`: answers the replaced routine's value or the
// clock's own at r3's address, and sets r3 to 1 for the clock's own.
void ReadStateClock(StateClock& clock, std::int32_t mode, PPCContext& ctx, std::uint8_t* base, PPCFunc* replaced,
                    GuestReader read = ReadCheckedGuest);
// The hook's body: the configured mode on the process's clock.
void StateClockHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* replaced);

// Counts one time-base read by (guest thread, lr, caller lr) while the census is on.
void RecordClockCensus(StateClock& clock, PPCContext& ctx, std::uint8_t* base,
                       GuestReader read = ReadCheckedGuest);

// The frozen modes' switch at a swap: time counts flips from `flips` on.
void SwitchFrozenClock(StateClock& clock, std::uint32_t flips);

}  // namespace gpu

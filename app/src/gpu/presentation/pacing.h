#pragma once
// Swap pacing: at the end of every swap the render thread waits for the next
// presentation deadline, one presentation interval (interval/60 s) or, while
// frame interpolation runs, one display period (1/rate s) after the previous
// one. It sleeps on the precise timer until a millisecond before the deadline
// and spins the rest. Frames keep a fixed cadence while they keep up; after a
// late frame the cadence restarts from the present moment.

#include <cstdint>
#include <functional>
#include <string>

struct PPCContext;

namespace gpu {

// The clock pacing reads; the process uses the platform's performance counter.
struct PacingClock {
  std::function<std::int64_t()> counter;
  std::function<std::int64_t()> frequency;
  std::function<bool(std::int64_t ticks)> sleep;  // false: the timer could not be set
  std::function<void()> pause;
};
PacingClock PlatformPacingClock();

class SwapPacer {
 public:
  explicit SwapPacer(PacingClock clock) : clock_(std::move(clock)) {}
  // interval: vertical blanks at 60 Hz (used while rate is 0); rate: Hz.
  void Pace(std::uint32_t interval, std::uint32_t rate);
  // {"interval":..,"rate":..,"paced":..,"waited":..,"late":..,"max_late_us":..,"timer_failures":..,"period":".."}
  std::string Stats() const;
  std::int64_t frequency() const { return frequency_; }
  std::uint64_t paced() const { return paced_; }
  std::uint64_t waited() const { return waited_; }
  std::uint64_t late() const { return late_; }
  std::uint64_t max_late_us() const { return max_late_us_; }
  std::uint64_t timer_failures() const { return timer_failures_; }

 private:
  PacingClock clock_;
  std::uint32_t interval_ = 0, rate_ = 0;
  std::int64_t frequency_ = 0, deadline_ = 0;
  std::uint64_t paced_ = 0, waited_ = 0, late_ = 0, max_late_us_ = 0, timer_failures_ = 0;
};

// The process's pacer (the swap thread's).
SwapPacer& ProcessPacer();

// VANTOR_NATIVE_SWAP_INTERVAL when 1 to 4, else 1 while interpolation is
// requested, else 0 (the title's own interval).
std::uint32_t SwapIntervalOverride();
// The override's reading of the variable's text: 1 to 4 kept, anything else 0.
std::uint32_t ParseSwapInterval(const char* text);

void PaceSwap(const PPCContext* ctx, std::uint8_t* base, std::uint32_t device);
void PacingStats(std::string& out);

}  // namespace gpu

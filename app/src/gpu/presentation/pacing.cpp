/*
 * Holds the swap thread to a steady cadence by waiting for a deadline kept in counter ticks.
 * PaceSwap takes the period from the override, the interpolation rate or the title's device
 * record, and the one process pacer does the waiting and counting. Its deadline and counters are
 * plain members without a lock, so pacing belongs to a single thread.
 */
#include "gpu/presentation/pacing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "gpu/d3d/skip_policy.h"
#include "gpu/host/measurement.h"
#include "gpu/interpolation/tick/tick.h"
#include "platform/clock.h"
#include "vantor/byte_order.h"

namespace gpu {
namespace {

constexpr int kSlotPaceSwap = 26;
constexpr std::uint32_t kTitleInterval = 13580;

}  // namespace

PacingClock PlatformPacingClock() {
  return PacingClock{quenmark::platform::QueryCounter, quenmark::platform::CounterFrequency,
                     quenmark::platform::PreciseSleep, quenmark::platform::CpuPause};
}

void SwapPacer::Pace(std::uint32_t interval, std::uint32_t rate) {
  if (frequency_ == 0) frequency_ = clock_.frequency();
  // A new interval or rate drops the old deadline, so this call does not wait and a new cadence
  // starts from now.
  if (interval != interval_ || rate != rate_) deadline_ = 0;
  interval_ = interval;
  rate_ = rate;
  // At 10,000,000 ticks a second, interval 2 gives 333,333 ticks and rate 120 gives 83,333.
  const std::int64_t period =
      rate != 0 ? frequency_ / rate : static_cast<std::int64_t>(interval) * frequency_ / 60;
  std::int64_t now = clock_.counter();
  ++paced_;
  std::int64_t next_base = now;
  if (deadline_ != 0 && now < deadline_) {
    const std::int64_t millisecond = frequency_ / 1000;
    // A failed sleep is only counted, because the spin below then covers the whole wait.
    if (deadline_ - now > millisecond && !clock_.sleep(deadline_ - now - millisecond)) ++timer_failures_;
    while (clock_.counter() < deadline_) clock_.pause();
    ++waited_;
    // Building on the deadline rather than the wake-up time keeps overshoot from adding up over
    // frames.
    next_base = deadline_;
  } else if (deadline_ != 0) {
    ++late_;
    const auto late_us = static_cast<std::uint64_t>((now - deadline_) * 1000000 / frequency_);
    max_late_us_ = std::max(max_late_us_, late_us);
  }
  deadline_ = next_base + period;
}

std::string SwapPacer::Stats() const {
  const std::string period = rate_ != 0 ? fmt::format("1/{} s", rate_) : fmt::format("{}/60 s", interval_);
  return fmt::format(
      R"({{"interval":{},"rate":{},"paced":{},"waited":{},"late":{},"max_late_us":{},"timer_failures":{},"period":"{}"}})",
      interval_, rate_, paced_, waited_, late_, max_late_us_, timer_failures_, period);
}

SwapPacer& ProcessPacer() {
  static SwapPacer pacer(PlatformPacingClock());
  return pacer;
}

std::uint32_t ParseSwapInterval(const char* text) {
  // atoi reads leading digits, so "3x" gives 3, while "5" and "abc" end as 0.
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value >= 1 && value <= 4 ? static_cast<std::uint32_t>(value) : 0;
}

std::uint32_t SwapIntervalOverride() {
  static const std::uint32_t forced = ParseSwapInterval(std::getenv("VANTOR_NATIVE_SWAP_INTERVAL"));
  if (forced != 0) return forced;
  return tick::InterpolationRequested() ? 1 : 0;
}

void PaceSwap(const PPCContext* ctx, std::uint8_t* base, std::uint32_t device) {
  SlotTimer timer(kSlotPaceSwap);
  std::uint32_t interval = SwapIntervalOverride();
  const std::uint32_t rate = tick::InterpolationEngaged() ? tick::PaceRate() : 0;
  if (interval == 0) interval = vantor::load_and_swap<std::uint32_t>(base + device + kTitleInterval);
  if (rate == 0 && (interval < 1 || interval > 4)) {
    SkipOrStop(*ctx, fmt::format("Swap-presentation-interval-uncovered-{}", interval));
    // If SkipOrStop returns, 0 becomes 1 and 7 becomes 4, which keeps the period nonzero and
    // short.
    interval = interval == 0 ? 1 : std::min<std::uint32_t>(interval, 4);
  }
  ProcessPacer().Pace(interval, rate);
}

void PacingStats(std::string& out) { out = ProcessPacer().Stats(); }

}  // namespace gpu

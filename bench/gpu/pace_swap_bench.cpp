// Swap pacing at 60 Hz: how far each paced swap leaves from its deadline (p50
// and p99 in microseconds), against a bare loop of absolute clock_nanosleep
// deadlines on the same cadence.
//
// Measured (Release, lavapipe machine, other builds running): PaceSwap p50
// 0.17 us, p99 1989 us; bare clock_nanosleep p50 129 us, p99 2169 us.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "gpu/presentation/pacing.h"
#include "platform/clock.h"

namespace {

constexpr int kSwaps = 120;

void Percentiles(benchmark::State& state, std::vector<double>& errors_us) {
  std::sort(errors_us.begin(), errors_us.end());
  state.counters["p50_us"] = errors_us[errors_us.size() / 2];
  state.counters["p99_us"] = errors_us[errors_us.size() * 99 / 100];
}

// The pacer's deadlines are a fixed cadence from its first swap: the error of
// swap n is its leaving time minus (first + n periods).
void PaceSwapAt60Hz(benchmark::State& state) {
  std::vector<double> errors_us;
  for (auto _ : state) {
    gpu::SwapPacer pacer(gpu::PlatformPacingClock());
    const std::int64_t frequency = quenmark::platform::CounterFrequency();
    const std::int64_t period = frequency / 60;
    pacer.Pace(1, 0);
    const std::int64_t first = quenmark::platform::QueryCounter();
    for (int n = 1; n <= kSwaps; ++n) {
      pacer.Pace(1, 0);
      const std::int64_t left = quenmark::platform::QueryCounter();
      errors_us.push_back(static_cast<double>(left - first - n * period) * 1e6 / static_cast<double>(frequency));
    }
  }
  Percentiles(state, errors_us);
}
BENCHMARK(PaceSwapAt60Hz)->Iterations(3)->Unit(benchmark::kMillisecond);

void BareClockNanosleepAt60Hz(benchmark::State& state) {
  std::vector<double> errors_us;
  constexpr std::int64_t kPeriodNs = 1'000'000'000 / 60;
  for (auto _ : state) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    for (int n = 1; n <= kSwaps; ++n) {
      deadline.tv_nsec += kPeriodNs;
      while (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_nsec -= 1'000'000'000;
        ++deadline.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      errors_us.push_back(static_cast<double>((now.tv_sec - deadline.tv_sec) * 1'000'000'000 +
                                              (now.tv_nsec - deadline.tv_nsec)) /
                          1000.0);
    }
  }
  Percentiles(state, errors_us);
}
BENCHMARK(BareClockNanosleepAt60Hz)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

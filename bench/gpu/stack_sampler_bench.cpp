// The stack sampler's cost to the thread it samples: a fixed piece of busy
// work on the main thread, first unsampled and then registered with the
// sampler at a period of 1000 us (the sampler never stops once started, so
// the order is fixed). Prints the ratio of the two times per piece.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "gpu/diagnostics/stack_sampler.h"

namespace {

double unsampled_ns = 0, sampled_ns = 0;

// About a millisecond of arithmetic that the compiler cannot fold.
std::uint64_t BusyWork() {
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 400000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

void Measure(benchmark::State& state, double& ns_per_piece) {
  std::uint64_t pieces = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(BusyWork());
    ++pieces;
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  if (pieces != 0) ns_per_piece = elapsed.count() / static_cast<double>(pieces);
}

void BusyThreadUnsampled(benchmark::State& state) { Measure(state, unsampled_ns); }
BENCHMARK(BusyThreadUnsampled)->UseRealTime()->MinTime(2.0);

void BusyThreadSampledAt1000Us(benchmark::State& state) {
  gpu::RegisterSampledThread("engine");
  Measure(state, sampled_ns);
}
BENCHMARK(BusyThreadSampledAt1000Us)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  char folder[] = "/tmp/stack-sampler-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  setenv("VANTOR_NATIVE_SAMPLE_PERIOD_US", "1000", 1);
  setenv("VANTOR_NATIVE_FRAME_DIR", folder, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (unsampled_ns > 0 && sampled_ns > 0) std::printf("sampled / unsampled time per piece: %.4f\n", sampled_ns / unsampled_ns);
  std::error_code error;
  std::printf("samples.bin: %ju bytes\n", static_cast<std::uintmax_t>(std::filesystem::file_size(
                                             std::filesystem::path(folder) / "samples.bin", error)));
  std::filesystem::remove_all(folder, error);
  return 0;
}

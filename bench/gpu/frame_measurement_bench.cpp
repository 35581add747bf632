// The frame measurement's cost per swap: 68 slot and 39 counter exchanges, the
// five gauges and one append into storage reserved for the whole run (after a
// start draw), against a bare loop of the same 107 exchanges.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>

#include "gpu/diagnostics/frame_measurement.h"
#include "gpu/diagnostics/measure_swaps.h"
#include "gpu/diagnostics/start_probe.h"
#include "vantor/ppc_context.h"

namespace {

constexpr int kSwaps = 90000;  // below the measured count, so the run never ends

void MeasureAtSwapCost(benchmark::State& state) {
  PPCContext ctx{};
  gpu::NoteStartDraw();
  for (auto _ : state) gpu::MeasureAtSwap(ctx, nullptr);
}
BENCHMARK(MeasureAtSwapCost)->Iterations(kSwaps);

std::array<std::atomic<std::uint64_t>, 107> cells{};

void BareExchanges(benchmark::State& state) {
  std::array<std::uint64_t, 110> frame{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < cells.size(); ++i) frame[3 + i] = cells[i].exchange(0);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BareExchanges);

}  // namespace

int main(int argc, char** argv) {
  // The measurement reads its switches once, before the first swap.
  setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
  setenv("VANTOR_NATIVE_MEASURE_SWAPS", "100000", 1);
  if (gpu::MeasureSwapCount() != 100000) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

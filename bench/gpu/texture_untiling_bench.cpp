// Texture data work on upload: untiling a 1024x1024 tiled 4-byte level and the
// 8-in-32 byte swap of 4 MiB, each against memcpy of the same bytes; DXT1
// decoding; and the page write sum of a hosted range. Prints each path's
// speed as a fraction of memcpy's, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpu/resources/texture_conversion.h"
#include "gpu/resources/texture_formats.h"
#include "gpu/resources/texture_untiling.h"
#include "gpu/resources/write_tracking.h"

namespace {

// The first three benchmarks each process one level of 1024 by 1024 texels through Timed, which
// leaves the time per iteration in a global. After all runs main divides the memcpy time by the
// other two. The DXT1 and write-sum benchmarks report only through the library and take no part in
// the ratios.
constexpr std::uint32_t kEdge = 1024;
// Widened before multiplying, so the product is computed in size_t: 4194304 bytes.
constexpr std::size_t kLevelBytes = std::size_t{kEdge} * kEdge * 4;

// Zero means not measured. A benchmark left out by a filter keeps its zero, and main then skips
// the ratios that need it.
double tiled_ns = 0, linear_ns = 0, memcpy_ns = 0;

// Nanoseconds per iteration of the loop body, for the ratios at the end.
template <typename Body>
void Timed(benchmark::State& state, double& ns, Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  // The library may call a benchmark several times with different iteration counts; each call
  // overwrites the value, so the last one counts.
  if (state.iterations() != 0) ns = elapsed.count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLevelBytes));
}

// The job holds a pointer into source and no copy, so source must outlive its use. Both callers
// pass the same sizes and differ only in tiled, which separates the cost of untiling from that of
// the swap.
gpu::UntileJob Job(const std::vector<std::uint8_t>& source, std::uint32_t tiled) {
  return {source.data(),
          static_cast<std::uint32_t>(source.size()),
          kEdge,
          kEdge * 4,
          tiled,
          2,
          0,
          0,
          kEdge,
          kEdge,
          4};
}

void UntileTiledLevel(benchmark::State& state) {
  // Equal bytes look the same after any reordering, so this input serves to measure speed and says
  // nothing about correct placement.
  const std::vector<std::uint8_t> source(kLevelBytes, 7);
  std::vector<std::uint8_t> out;
  Timed(state, tiled_ns, [&] {
    benchmark::DoNotOptimize(gpu::UntileTexture(Job(source, 1), out));
    benchmark::ClobberMemory();
  });
}
BENCHMARK(UntileTiledLevel);

void SwapLinear8In32(benchmark::State& state) {
  const std::vector<std::uint8_t> source(kLevelBytes, 7);
  std::vector<std::uint8_t> out;
  Timed(state, linear_ns, [&] {
    benchmark::DoNotOptimize(gpu::UntileTexture(Job(source, 0), out));
    benchmark::ClobberMemory();
  });
}
BENCHMARK(SwapLinear8In32);

void MemcpyLevel(benchmark::State& state) {
  const std::vector<std::uint8_t> source(kLevelBytes, 7);
  std::vector<std::uint8_t> out(kLevelBytes);
  Timed(state, memcpy_ns, [&] {
    std::memcpy(out.data(), source.data(), kLevelBytes);
    benchmark::ClobberMemory();
  });
}
BENCHMARK(MemcpyLevel);

void DecodeDxt1(benchmark::State& state) {
  const std::uint32_t blocks = kEdge / 4;
  // 256 by 256 blocks of 8 bytes make 524288 bytes of input for 1048576 texels.
  std::vector<std::uint8_t> blocks_data(std::size_t{blocks} * blocks * 8);
  // The cast keeps the low byte, so i = 7 gives 259 - 256 = 3. As 37 is odd, all 256 byte values
  // appear before the pattern repeats.
  for (std::size_t i = 0; i < blocks_data.size(); ++i) blocks_data[i] = static_cast<std::uint8_t>(i * 37);
  std::vector<std::uint8_t> data;
  for (auto _ : state) {
    // The conversion replaces data in place, so every iteration starts from a fresh copy, and that
    // copy is part of the measured time.
    data = blocks_data;
    gpu::ConvertTextureData(gpu::kConvertDxt1, data, blocks, blocks, kEdge, kEdge);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEdge * kEdge);
}
BENCHMARK(DecodeDxt1);

void WriteSumOfAHostedRange(benchmark::State& state) {
  const std::vector<gpu::GuestRange> ranges = {{0x01000000, static_cast<std::uint32_t>(state.range(0))}};
  for (auto _ : state) benchmark::DoNotOptimize(gpu::RangeWriteVersion(ranges, state.range(1) != 0));
}
// The first two cases differ only in range size, 65536 against 4194304 bytes, and the last two
// only in the flag passed to RangeWriteVersion.
BENCHMARK(WriteSumOfAHostedRange)->Args({64 << 10, 1})->Args({4 << 20, 1})->Args({4 << 20, 0});

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Memcpy's time is on top, so higher is faster: 1 ms for memcpy and 4 ms for untiling print
  // 0.250.
  if (memcpy_ns > 0 && tiled_ns > 0) std::printf("tiled untiling with the swap: %.3f x memcpy\n", memcpy_ns / tiled_ns);
  if (memcpy_ns > 0 && linear_ns > 0) std::printf("linear 8-in-32 swap: %.3f x memcpy\n", memcpy_ns / linear_ns);
  return 0;
}

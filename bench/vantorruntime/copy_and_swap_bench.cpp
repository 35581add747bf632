// Big-endian guest copies against plain memcpy on the same sizes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "vantor/memory.h"

namespace {

// Copy takes a count of elements, so Width turns the byte size into one: 64 bytes at width 4 are
// 16 elements. Offset shifts source and destination alike.
template <void (*Copy)(void*, const void*, size_t), size_t Width, size_t Offset>
void BM_CopyAndSwap(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  // The 16 spare bytes leave room for Offset, so a shifted copy still ends inside both buffers.
  std::vector<uint8_t> source(bytes + 16, 0x5A);
  std::vector<uint8_t> destination(bytes + 16);
  for (auto _ : state) {
    Copy(destination.data() + Offset, source.data() + Offset, bytes / Width);
    benchmark::DoNotOptimize(destination.data());
    // Together with DoNotOptimize this makes the compiler treat the copied bytes as read, so it
    // cannot drop the copy or merge passes.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// One form named, so the plain loops can be set against the shuffles on this CPU.
template <vantor::memory::CopyAndSwapPath Path, size_t Width>
void BM_CopyAndSwapThrough(benchmark::State& state) {
  // Asked before the first copy, because running instructions the CPU does not have would end the
  // process. The benchmark is then reported as skipped and the others still run.
  if (!vantor::memory::CopyAndSwapPathAvailable(Path)) {
    state.SkipWithError("not available on this CPU");
    return;
  }
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> source(bytes + 16, 0x5A);
  std::vector<uint8_t> destination(bytes + 16);
  for (auto _ : state) {
    // The path and width are passed as ordinary arguments here, and both pointers are the
    // unshifted starts of their buffers.
    vantor::memory::copy_and_swap_through(Path, Width, destination.data(), source.data(), bytes / Width);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// The baseline uses the same buffer sizes and the same barriers, so the difference to the other
// results comes from the copy itself. Throughput counts each copied byte once, not once for the
// read and again for the write.
void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> source(bytes + 16, 0x5A);
  std::vector<uint8_t> destination(bytes + 16);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), bytes);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// Nine sizes from 64 bytes to 4 MiB, each four times the last. All are multiples of 8, so dividing
// by any of the widths leaves no remainder.
#define SIZES RangeMultiplier(4)->Range(64, 4 << 20)

BENCHMARK(BM_Memcpy)->SIZES;
BENCHMARK(BM_CopyAndSwap<vantor::memory::copy_and_swap_16_aligned, 2, 0>)->SIZES;
// An offset of 1 puts both pointers off the element boundary at every width, while the aligned
// forms get offset 0.
BENCHMARK(BM_CopyAndSwap<vantor::memory::copy_and_swap_16_unaligned, 2, 1>)->SIZES;
BENCHMARK(BM_CopyAndSwap<vantor::memory::copy_and_swap_32_aligned, 4, 0>)->SIZES;
BENCHMARK(BM_CopyAndSwap<vantor::memory::copy_and_swap_32_unaligned, 4, 1>)->SIZES;
BENCHMARK(BM_CopyAndSwap<vantor::memory::copy_and_swap_64_aligned, 8, 0>)->SIZES;
BENCHMARK(BM_CopyAndSwap<vantor::memory::copy_and_swap_64_unaligned, 8, 1>)->SIZES;

using vantor::memory::CopyAndSwapPath;
// The plain form is timed at all three widths, the two shuffle forms at 4 and 8 only.
BENCHMARK(BM_CopyAndSwapThrough<CopyAndSwapPath::kPlain, 2>)->SIZES;
BENCHMARK(BM_CopyAndSwapThrough<CopyAndSwapPath::kPlain, 4>)->SIZES;
BENCHMARK(BM_CopyAndSwapThrough<CopyAndSwapPath::kPlain, 8>)->SIZES;
BENCHMARK(BM_CopyAndSwapThrough<CopyAndSwapPath::kSsse3, 4>)->SIZES;
BENCHMARK(BM_CopyAndSwapThrough<CopyAndSwapPath::kSsse3, 8>)->SIZES;
BENCHMARK(BM_CopyAndSwapThrough<CopyAndSwapPath::kAvx2, 4>)->SIZES;
BENCHMARK(BM_CopyAndSwapThrough<CopyAndSwapPath::kAvx2, 8>)->SIZES;

}  // namespace

BENCHMARK_MAIN();

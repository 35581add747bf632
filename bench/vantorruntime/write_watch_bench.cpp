// The cost of the write watch per watched page: a plain store into an armed
// page (the fault, the callback, disarming and opening the page, the retried
// store) against the same notification reported without a fault
// (TriggerPhysicalMemoryCallbacks) and against arming alone, each per page.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "vantor/memory.h"

namespace {

using vantor::memory::Memory;

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kPages = 256;

struct Watched {
  Memory memory;
  uint32_t block = 0;
  uint32_t physical = 0;
  uint64_t calls = 0;
  void* handle = nullptr;

  Watched() {
    memory.Initialize();
    memory.LookupHeap(0xA0000000u)->Alloc(kPages * kPage, 0, vantor::memory::kMemoryAllocationReserve |
                                          vantor::memory::kMemoryAllocationCommit,
                                          vantor::memory::kMemoryProtectRead | vantor::memory::kMemoryProtectWrite,
                                          false, &block);
    physical = memory.GetPhysicalAddress(block);
    handle = memory.RegisterPhysicalMemoryInvalidationCallback(
        [](void* context, uint32_t start, uint32_t length, bool) {
          ++static_cast<Watched*>(context)->calls;
          return std::make_pair(start, length);
        },
        this);
  }
  ~Watched() { memory.UnregisterPhysicalMemoryInvalidationCallback(handle); }
};

// Arms kPages pages, then stores once into each: every store faults, or,
// with Reported, the writer reports each store first, as StoreGuest32 does.
template <bool Reported>
void BM_WriteIntoWatchedPage(benchmark::State& state) {
  Watched watched;
  auto* host = reinterpret_cast<volatile uint32_t*>(watched.memory.TranslateVirtual(watched.block));
  for (auto _ : state) {
    watched.memory.EnablePhysicalMemoryAccessCallbacks(watched.physical, kPages * kPage, true, false);
    for (uint32_t page = 0; page < kPages; ++page) {
      if (Reported) watched.memory.TriggerPhysicalMemoryCallbacks(watched.physical + page * kPage, 4);
      host[page * (kPage / 4)] = page;
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
  }
  if (watched.calls != static_cast<uint64_t>(state.iterations()) * kPages) state.SkipWithError("a store was not seen");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPages);
}

// Arming and disarming alone, in one range.
void BM_ArmAndDisarm(benchmark::State& state) {
  Watched watched;
  for (auto _ : state) {
    watched.memory.EnablePhysicalMemoryAccessCallbacks(watched.physical, kPages * kPage, true, false);
    watched.memory.EnablePhysicalMemoryAccessCallbacks(watched.physical, kPages * kPage, false, false);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPages);
}

BENCHMARK(BM_WriteIntoWatchedPage<false>)->Name("BM_StoreIntoWatchedPage");
BENCHMARK(BM_WriteIntoWatchedPage<true>)->Name("BM_ReportedWriteIntoWatchedPage");
BENCHMARK(BM_ArmAndDisarm);

}  // namespace

BENCHMARK_MAIN();

// A frame end's publication to a title fence wait on another thread: the
// device owner's CompleteFrameEnd waking BlockOnFence, against a bare
// condition-variable ping-pong. Both start the waiting thread per iteration,
// so the difference is the owner's own cost.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gpu/host/device_owner.h"
#include "gpu/host/reviewed_values.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"

namespace {

void PublicationToAWaiter(benchmark::State& state) {
  vantor::memory::Memory memory;
  if (!memory.Initialize()) {
    state.SkipWithError("guest memory");
    return;
  }
  const std::uint32_t device = memory.SystemHeapAlloc(24576, 128);
  const std::uint32_t writeback = memory.SystemHeapAlloc(96, 32);
  // Declared after memory, whose address it is given, so it is destroyed first.
  gpu::DeviceOwner owner(gpu::host::Reviewed());
  owner.AdoptForTest(&memory, device, 1, 14, writeback);
  owner.PublishForTest();
  owner.SetStopPending([] { return false; });
  vantor::store_and_swap<std::uint32_t>(memory.TranslateVirtual(device + 10908), 3);
  vantor::store_and_swap<std::uint32_t>(memory.TranslateVirtual(writeback), 1);
  for (auto _ : state) {
    std::uint32_t fence = 0;
    // The fence exists before the waiter starts, and a refusal leaves the loop with no thread to
    // join.
    if (!owner.QueueOwnFrameEnd(&fence)) {
      state.SkipWithError("frame end refused");
      break;
    }
    std::thread waiter([&owner, fence] { benchmark::DoNotOptimize(owner.BlockOnFence(fence)); });
    // Only a hint: it gives the waiter a chance to block, but completion may still come first.
    std::this_thread::yield();
    owner.CompleteFrameEnd(fence, nullptr);
    waiter.join();
  }
}
// Wall time is needed because the wake-up happens on another thread, and this thread's CPU time
// would leave out its wait in join.
BENCHMARK(PublicationToAWaiter)->UseRealTime();

void ConditionVariablePingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable condition;
  std::uint64_t generation = 0;
  for (auto _ : state) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex);
      // Read before the thread starts, so an early increment is not missed: with seen 4 and
      // generation already 5, the wait returns at once.
      seen = generation;
    }
    std::thread waiter([&, seen] {
      std::unique_lock lock(mutex);
      condition.wait(lock, [&] { return generation != seen; });
    });
    std::this_thread::yield();
    {
      std::lock_guard lock(mutex);
      // Changed under the mutex so that it cannot fall between the waiter's check and its sleep,
      // which would lose the notification.
      ++generation;
    }
    // Notifying after the unlock lets the woken thread take the mutex without contending with this
    // one.
    condition.notify_all();
    waiter.join();
  }
}
BENCHMARK(ConditionVariablePingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Cost of the lock exports the title calls from close to sixty places each,
// measured through their handlers on guest memory: an uncontended spin-lock
// pair, an IRQL raise and lower, a read-write lock pair and an SList push and
// pop, and a spin-lock pair under contention from several threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include <vantor/function_dispatcher.h>
#include <vantor/memory.h>
#include <vantor/ppc_context.h>
#include <vantor/system/kernel_state.h>

#include "kernel/kernel_exports.h"

namespace {

// One guest memory and kernel state for the whole run, with a processor block
// per benchmark thread and the shared lock records.
struct Guest {
  Guest() {
    memory = std::make_unique<vantor::memory::Memory>();
    if (!memory->Initialize()) std::abort();
    dispatcher = std::make_unique<vantor::runtime::FunctionDispatcher>(memory.get());
    kernel = std::make_unique<vantor::system::KernelState>(memory.get(), dispatcher.get());
    scratch = memory->SystemHeapAlloc(0x10000, 0x1000);
    std::memset(memory->TranslateVirtual(scratch), 0, 0x10000);
  }
  uint8_t* base() const { return memory->virtual_membase(); }
  uint32_t processor_block(int thread) const { return scratch + 0x8000 + 0x400 * static_cast<uint32_t>(thread); }

  std::unique_ptr<vantor::memory::Memory> memory;
  std::unique_ptr<vantor::runtime::FunctionDispatcher> dispatcher;
  std::unique_ptr<vantor::system::KernelState> kernel;
  uint32_t scratch = 0;
};

Guest& TheGuest() {
  static Guest guest;
  return guest;
}

PPCContext ContextFor(int thread) {
  PPCContext ctx{};
  ctx.r13.u64 = TheGuest().processor_block(thread);
  return ctx;
}

void Call(PPCFunc* handler, PPCContext& ctx, uint32_t r3, uint32_t r4 = 0) {
  ctx.r3.u64 = r3;
  ctx.r4.u64 = r4;
  handler(ctx, TheGuest().base());
}

void SpinLockPair(benchmark::State& state) {
  Guest& guest = TheGuest();
  PPCContext ctx = ContextFor(state.thread_index());
  const uint32_t lock = guest.scratch + 0x100;
  for (auto _ : state) {
    Call(__imp__KeAcquireSpinLockAtRaisedIrql, ctx, lock);
    Call(__imp__KeReleaseSpinLockFromRaisedIrql, ctx, lock);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SpinLockPair);
BENCHMARK(SpinLockPair)->Threads(4)->UseRealTime();

void RaiseAndLowerIrql(benchmark::State& state) {
  PPCContext ctx = ContextFor(0);
  for (auto _ : state) {
    Call(__imp__KeRaiseIrqlToDpcLevel, ctx, 0);
    Call(__imp__KfLowerIrql, ctx, static_cast<uint32_t>(ctx.r3.u32));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RaiseAndLowerIrql);

void ReadWriteLockExclusivePair(benchmark::State& state) {
  Guest& guest = TheGuest();
  PPCContext ctx = ContextFor(0);
  const uint32_t lock = guest.scratch + 0x200;
  Call(__imp__ExInitializeReadWriteLock, ctx, lock);
  for (auto _ : state) {
    Call(__imp__ExAcquireReadWriteLockExclusive, ctx, lock);
    Call(__imp__ExReleaseReadWriteLock, ctx, lock);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ReadWriteLockExclusivePair);

void SListPushPop(benchmark::State& state) {
  Guest& guest = TheGuest();
  PPCContext ctx = ContextFor(0);
  const uint32_t header = guest.scratch + 0x300;
  const uint32_t entry = guest.scratch + 0x340;
  for (auto _ : state) {
    Call(__imp__InterlockedPushEntrySList, ctx, header, entry);
    Call(__imp__InterlockedPopEntrySList, ctx, header);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SListPushPop);

}  // namespace

BENCHMARK_MAIN();

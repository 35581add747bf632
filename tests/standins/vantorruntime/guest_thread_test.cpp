/*
 * Runs guest threads against a kernel fixture and checks waits, APCs, mutants, suspension, delays,
 * thread-local slots, title termination and DPCs. Each test binds host lambdas to guest addresses,
 * starts threads on them and carries results out in atomics, since the lambdas run on other
 * threads. Most results are read after waiting for the thread to finish; where a test must act
 * while a thread is still running, events, flags or Eventually set the order. Guest records are
 * read and written directly in guest memory with swapped bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kernel_test_support.h"
#include "vantor/byte_order.h"
#include "vantor/system/dispatcher_objects.h"
#include "vantor/system/guest_records.h"
#include "vantor/thread_state.h"

namespace vantor::test {
namespace {

using namespace vantor::system;
namespace records = vantor::system::guest;

// The event starts unsignaled. With manual reset it stays set once set, so a thread that begins
// its wait after Set still gets through.
object_ref<XEvent> MakeEvent(KernelState* kernel, bool manual_reset) {
  auto* event = new XEvent(kernel);
  event->Initialize(manual_reset, false);
  return object_ref<XEvent>(event);
}

// Guest memory is big-endian, so the value is swapped into host order on the way out.
uint32_t Load32(memory::Memory* memory, uint32_t address) {
  return load_and_swap<uint32_t>(memory->TranslateVirtual(address));
}

using GuestThreadTest = KernelFixture;

TEST_F(GuestThreadTest, RunsTranslatedCodeWithItsGuestRecords) {
  std::atomic<uint32_t> seen_context{0}, seen_r13{0}, seen_block{0}, seen_id{0};
  const uint32_t start = Bind(0, [&](PPCContext& ctx) {
    seen_context = ctx.r3.u32;
    seen_r13 = ctx.r13.u32;
    XThread* self = XThread::GetCurrentThread();
    seen_block = self ? self->guest_object() : 0;
    seen_id = runtime::ThreadState::Get()->thread_id();
    // What the start routine leaves in r3 becomes the thread's exit code, checked as 7 below.
    ctx.r3.u64 = 7;  // exit code
  });
  // The stack size asked for is 1, far too small, to show that it gets raised. 0x1234 is the start
  // context, which the routine finds in r3.
  auto* raw = new XThread(kernel_.get(), 1, 0, start, 0x1234, 0, true);
  object_ref<XThread> thread(raw);
  ASSERT_EQ(thread->Create(), X_STATUS_SUCCESS);
  // A null timeout waits until the thread ends, so everything the routine stored is in place for
  // the checks below.
  EXPECT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(thread->exit_code(), 7);
  EXPECT_EQ(seen_context.load(), 0x1234u);
  EXPECT_EQ(seen_r13.load(), thread->pcr_address());
  EXPECT_EQ(seen_id.load(), thread->thread_id());
  EXPECT_EQ(thread->stack_size(), 0x4000u);  // raised to the least stack
  // The processor control region names the thread block; the block its stack.
  EXPECT_EQ(Load32(memory_.get(), thread->pcr_address() + records::pcr::kCurrentThread), seen_block.load());
  EXPECT_EQ(Load32(memory_.get(), seen_block + records::thread_block::kStackBase), thread->stack_base());
  EXPECT_EQ(Load32(memory_.get(), seen_block + records::thread_block::kStackLimit), thread->stack_limit());
  const uint32_t head = seen_block + records::thread_block::kApcListHeads;
  EXPECT_EQ(Load32(memory_.get(), head), head);  // an empty list points at itself
  EXPECT_EQ(XObject::GetNativeObject(kernel_.get(), Host(seen_block)), thread.get());
  thread->Release();  // the reference GetNativeObject answered
}

TEST_F(GuestThreadTest, AlertableWaitDeliversAQueuedApcAndAnswersC0) {
  // Nothing sets this event, so only the APC can end the wait.
  auto event = MakeEvent(kernel_.get(), true);
  std::atomic<uint32_t> apc_context{0}, apc_argument1{0}, apc_argument2{0};
  const uint32_t normal_routine = Bind(1, [&](PPCContext& ctx) {
    apc_context = ctx.r3.u32;
    apc_argument1 = ctx.r4.u32;
    apc_argument2 = ctx.r5.u32;
  });
  // Starts at a value that none of the expected results has, so a routine that never got past its
  // wait can't pass.
  std::atomic<X_STATUS> status{0xFFFFFFFF};
  std::atomic<bool> waiting{false};
  const uint32_t start = Bind(0, [&](PPCContext&) {
    waiting = true;
    // The third argument makes the wait alertable. Wait only reports that an APC is pending;
    // DeliverAPCs then runs the routine and takes the record off the list, so without that call
    // the argument checks and the final list check would fail.
    const X_STATUS result = event->Wait(3, 1, 1, nullptr);
    if (result == X_STATUS_USER_APC) {
      XThread::GetCurrentThread()->DeliverAPCs();
    }
    status = result;
  });
  auto thread = StartThread(start);
  // The flag goes up just before Wait, so the APC may also arrive before the thread blocks. The
  // outcome must be the same either way.
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));

  // Link an APC into the thread's user-mode list, as the kernel's queue
  // operation does, then wake the thread through its callback queue.
  const uint32_t apc = memory_->SystemHeapAlloc(records::apc::kSize);
  uint8_t* record = Host(apc);
  std::memset(record, 0, records::apc::kSize);
  record[records::apc::kType] = 18;
  record[records::apc::kProcessorMode] = 1;
  record[records::apc::kInserted] = 1;
  store_and_swap<uint32_t>(record + records::apc::kThread, thread->guest_object());
  store_and_swap<uint32_t>(record + records::apc::kKernelRoutine, records::apc::kNoKernelRoutine);
  store_and_swap<uint32_t>(record + records::apc::kNormalRoutine, normal_routine);
  store_and_swap<uint32_t>(record + records::apc::kNormalContext, 0xC0FFEE);
  store_and_swap<uint32_t>(record + records::apc::kArgument1, 11);
  store_and_swap<uint32_t>(record + records::apc::kArgument2, 22);
  // A list head is two 4-byte links, so the list for processor mode 1 lies 8 bytes after the one
  // for mode 0.
  const uint32_t head = thread->guest_object() + records::thread_block::kApcListHeads + 8;
  const uint32_t entry = apc + records::apc::kListEntry;
  // Builds a ring of one: both links of the entry name the head, and both links of the head name
  // the entry. The links hold the address of the list entry inside the record, not that of the
  // record itself.
  store_and_swap<uint32_t>(record + records::apc::kListEntry, head);
  store_and_swap<uint32_t>(record + records::apc::kListEntry + 4, head);
  store_and_swap<uint32_t>(Host(head), entry);
  store_and_swap<uint32_t>(Host(head + 4), entry);
  // The callback does nothing; queueing it is what wakes the alertable wait.
  thread->EnqueueHostCallback([] {});

  ASSERT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(status.load(), X_STATUS_USER_APC);
  EXPECT_EQ(apc_context.load(), 0xC0FFEEu);
  EXPECT_EQ(apc_argument1.load(), 11u);
  EXPECT_EQ(apc_argument2.load(), 22u);
  EXPECT_EQ(Load32(memory_.get(), head), head);  // unlinked
}

TEST_F(GuestThreadTest, NonAlertableWaitIgnoresPendingCallbacks) {
  auto event = MakeEvent(kernel_.get(), true);
  std::atomic<X_STATUS> status{0xFFFFFFFF};
  std::atomic<int> callbacks{0};
  const uint32_t start = Bind(0, [&](PPCContext&) {
    // Queued by the thread itself before it waits, so the callback is certainly pending when the
    // wait begins.
    XThread::GetCurrentThread()->EnqueueHostCallback([&] { ++callbacks; });
    const uint64_t timeout = RelativeMs(20);
    // With 0 as third argument the wait is not alertable: it runs its full 20 ms and times out,
    // and the callback count stays 0.
    status = event->Wait(3, 1, 0, &timeout);
  });
  auto thread = StartThread(start);
  ASSERT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(status.load(), X_STATUS_TIMEOUT);
  EXPECT_EQ(callbacks.load(), 0);
}

TEST_F(GuestThreadTest, MutantIsRecursiveForItsOwner) {
  auto* mutant = new XMutant(kernel_.get());
  object_ref<XMutant> owner(mutant);
  // The mutant starts without an owner, so the guest thread's first wait takes it.
  mutant->Initialize(false);
  auto acquired = MakeEvent(kernel_.get(), true);
  auto checked = MakeEvent(kernel_.get(), true);
  std::atomic<X_STATUS> first{1}, second{1}, foreign_release{1};
  std::atomic<uint32_t> depth{0};
  const uint32_t start = Bind(0, [&](PPCContext&) {
    first = mutant->Wait(0, 0, 0, nullptr);
    second = mutant->Wait(0, 0, 0, nullptr);
    depth = mutant->recursion_count();
    // The two events hold the thread at depth 2: acquired tells the test it got there, and checked
    // keeps it from releasing until the test has tried the mutant from outside.
    acquired->Set(0, false);
    checked->Wait(0, 0, 0, nullptr);
    // Two waits need two releases; after only one the thread would still be the owner.
    mutant->ReleaseMutant(0, false, false);
    mutant->ReleaseMutant(0, false, false);
  });
  auto thread = StartThread(start);
  ASSERT_EQ(acquired->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(first.load(), X_STATUS_SUCCESS);
  EXPECT_EQ(second.load(), X_STATUS_SUCCESS);
  EXPECT_EQ(depth.load(), 2u);
  // A zero timeout makes the wait a poll that answers at once.
  const uint64_t poll = 0;
  EXPECT_EQ(mutant->Wait(0, 0, 0, &poll), X_STATUS_TIMEOUT);  // held by the other thread
  EXPECT_EQ(mutant->ReleaseMutant(0, false, false), X_STATUS_MUTANT_NOT_OWNED);
  checked->Set(0, false);
  ASSERT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(mutant->owner(), nullptr);
  EXPECT_EQ(mutant->Wait(0, 0, 0, &poll), X_STATUS_SUCCESS);
}

TEST_F(GuestThreadTest, SuspendTwiceNeedsResumeTwice) {
  std::atomic<bool> ran{false};
  const uint32_t start = Bind(0, [&](PPCContext&) { ran = true; });
  // The count starts at 1. Suspend answers the old 1 and makes it 2, the first Resume answers 2
  // and leaves 1, and the second answers 1 and lets the thread run.
  auto thread = StartThread(start, kThreadCreateSuspended);
  uint32_t previous = 99;
  EXPECT_EQ(thread->Suspend(&previous), X_STATUS_SUCCESS);
  EXPECT_EQ(previous, 1u);
  EXPECT_EQ(thread->suspend_count(), 2u);
  EXPECT_EQ(thread->Resume(&previous), X_STATUS_SUCCESS);
  EXPECT_EQ(previous, 2u);
  // Gives a thread that was wrongly let go time to show itself in ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran.load());  // still suspended once
  const uint64_t poll = 0;
  EXPECT_EQ(thread->Wait(0, 0, 0, &poll), X_STATUS_TIMEOUT);
  EXPECT_EQ(thread->Resume(&previous), X_STATUS_SUCCESS);
  EXPECT_EQ(previous, 1u);
  EXPECT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_TRUE(ran.load());
}

TEST_F(GuestThreadTest, DelayWaitsAndAnAlertEndsItEarly) {
  std::atomic<X_STATUS> plain{1}, alerted{1};
  std::atomic<int64_t> plain_ms{0};
  const uint32_t start = Bind(0, [&](PPCContext&) {
    XThread* self = XThread::GetCurrentThread();
    const auto begin = std::chrono::steady_clock::now();
    plain = self->Delay(1, 0, RelativeMs(20));
    plain_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    // Pending before the alertable delay starts, so that delay ends early instead of lasting a
    // minute.
    self->EnqueueHostCallback([] {});
    alerted = self->Delay(1, 1, RelativeMs(60'000));
    self->DeliverAPCs();
  });
  auto thread = StartThread(start);
  ASSERT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(plain.load(), X_STATUS_SUCCESS);
  // One below the 20 asked for, because duration_cast drops fractions: 19.9 ms counts as 19.
  EXPECT_GE(plain_ms.load(), 19);
  EXPECT_EQ(alerted.load(), X_STATUS_USER_APC);
}

TEST_F(GuestThreadTest, TlsSlotsAndValues) {
  std::atomic<uint32_t> slot{0}, value_after_alloc{1}, value_after_set{0};
  std::atomic<bool> freed_clears{false};
  const uint32_t start = Bind(0, [&](PPCContext& ctx) {
    XThread* self = XThread::GetCurrentThread();
    slot = kernel_->AllocateTLS(&ctx);
    // Starts at 1, so the 0 expected for a new slot has to come from GetTLSValue.
    uint32_t value = 1;
    self->GetTLSValue(slot, &value);
    value_after_alloc = value;
    self->SetTLSValue(slot, 0xABCD);
    self->GetTLSValue(slot, &value);
    value_after_set = value;
    // The slot still holds 0xABCD here, so a 0 read afterwards shows that freeing cleared it.
    kernel_->FreeTLS(&ctx, slot);
    self->GetTLSValue(slot, &value);
    freed_clears = value == 0;
  });
  auto thread = StartThread(start);
  ASSERT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_LT(slot.load(), KernelState::kTlsSlotCount);
  EXPECT_EQ(value_after_alloc.load(), 0u);
  EXPECT_EQ(value_after_set.load(), 0xABCDu);
  EXPECT_TRUE(freed_clears.load());
  uint32_t value = 0;
  // Slots run from 0 to kTlsSlotCount - 1, so the count itself is the first index refused.
  EXPECT_FALSE(thread->GetTLSValue(KernelState::kTlsSlotCount, &value));
}

TEST_F(GuestThreadTest, TerminateTitleEndsGuestThreadsAndReleasesMainThreadWaiters) {
  // Nothing sets this event and the main routine loops forever, so both threads can end only
  // through TerminateTitle.
  auto never = MakeEvent(kernel_.get(), true);
  std::atomic<int> loops{0};
  const uint32_t main_start = Bind(0, [&](PPCContext&) {
    for (;;) {
      XThread::GetCurrentThread()->Delay(1, 0, RelativeMs(5));
      ++loops;
    }
  });
  std::atomic<bool> waiting{false};
  const uint32_t waiter_start = Bind(1, [&](PPCContext&) {
    waiting = true;
    never->Wait(0, 0, 0, nullptr);
  });
  std::atomic<uint32_t> notified{0};
  const uint32_t notification = Bind(2, [&](PPCContext&) { ++notified; });
  kernel_->RegisterTitleTerminateNotification(notification, 1);

  auto main_thread = StartThread(main_start, 0, true);
  auto waiting_thread = StartThread(waiter_start);
  // Both threads run before the title ends (on a busy machine the waiter can
  // otherwise still be starting when the end is asked for).
  ASSERT_TRUE(Eventually([&] { return loops.load() > 2 && waiting.load(); }));
  std::atomic<X_STATUS> main_wait{1};
  // Waiting blocks, so it needs a host thread of its own while this one ends the title. The join
  // below returns only if that wait is released.
  std::thread watcher([&] { main_wait = main_thread->Wait(0, 0, 0, nullptr); });

  kernel_->TerminateTitle();
  watcher.join();
  EXPECT_EQ(main_wait.load(), X_STATUS_SUCCESS);
  EXPECT_TRUE(main_thread->finished());
  EXPECT_TRUE(waiting_thread->finished());
  EXPECT_EQ(notified.load(), 1u);
  EXPECT_TRUE(kernel_->IsTitleTerminating());
}

TEST_F(GuestThreadTest, QueuedDpcRunsOnTheKernelThread) {
  std::atomic<uint32_t> context{0}, argument1{0};
  const uint32_t routine = Bind(0, [&](PPCContext& ctx) {
    context = ctx.r4.u32;
    argument1 = ctx.r5.u32;
  });
  const uint32_t dpc = memory_->SystemHeapAlloc(0x20);
  uint8_t* record = Host(dpc);
  std::memset(record, 0, 0x20);
  store_and_swap<uint32_t>(record + records::dpc::kRoutine, routine);
  store_and_swap<uint32_t>(record + records::dpc::kContext, 0x55);
  store_and_swap<uint32_t>(record + records::dpc::kArgument1, 0x66);
  {
    // The lock covers both the check and the insert, so the list can't change between them, and it
    // is let go before the test waits for the routine.
    auto lock = thread::global_critical_region().Acquire();
    ASSERT_FALSE(kernel_->dpc_list()->IsQueued(dpc + 4));
    // The list takes the address of the link inside the record, 4 bytes in, not the record's
    // start.
    kernel_->dpc_list()->Insert(dpc + 4);  // wakes the kernel's DPC thread
  }
  // The routine stores argument1 last, so once 0x66 is seen the context is already there.
  EXPECT_TRUE(Eventually([&] { return argument1.load() == 0x66; }));
  EXPECT_EQ(context.load(), 0x55u);
}

}  // namespace
}  // namespace vantor::test

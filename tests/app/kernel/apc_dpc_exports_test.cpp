// TLS slots, APC records and their per-thread lists, and DPC records.
#include <atomic>
#include <mutex>
#include <vector>

#include <vantor/system/dispatcher_objects.h>
#include <vantor/system/object_table.h>
#include <vantor/thread.h>

#include "guest_thread_support.h"
#include "kernel/kernel_exports.h"

namespace {

using namespace vantor::kernel::xboxkrnl;
using namespace vantor::system;
using quenmark::test::GuestKernelTest;
namespace apc = vantor::system::guest::apc;
namespace block = vantor::system::guest::thread_block;
namespace pcr = vantor::system::guest::pcr;

class ApcExports : public GuestKernelTest {
 protected:
  void SetUp() override {
    GuestKernelTest::SetUp();
    // A thread block of our own: empty lists, APCs allowed.
    thread_block_ = Scratch(0x1000);
    for (uint32_t mode = 0; mode < 2; ++mode) {
      const uint32_t head = Head(mode);
      Store32(head, head);
      Store32(head + 4, head);
    }
    Byte(thread_block_ + block::kApcQueueable) = 1;
  }
  uint32_t Head(uint32_t mode) const { return thread_block_ + block::kApcListHeads + 8 * mode; }
  // APC record n in the scratch area, initialised for our thread block.
  uint32_t Apc(int n, uint32_t normal_routine, uint32_t mode = 1) {
    const uint32_t record = Scratch(0x2000 + 0x40 * static_cast<uint32_t>(n));
    Invoke(__imp__KeInitializeApc, {record, thread_block_, 0x82100000, 0x82100010, normal_routine, mode, 0x77});
    return record;
  }
  // The APC records of a list, front to back, checking the backward links.
  std::vector<uint32_t> List(uint32_t mode) {
    std::vector<uint32_t> records;
    const uint32_t head = Head(mode);
    uint32_t previous = head;
    for (uint32_t entry = Load32(head); entry != head && records.size() < 16; entry = Load32(entry)) {
      EXPECT_EQ(Load32(entry + 4), previous) << "backward link";
      records.push_back(entry - apc::kListEntry);
      previous = entry;
    }
    EXPECT_EQ(Load32(head + 4), previous) << "the head's backward link names the tail";
    return records;
  }
  uint32_t Insert(uint32_t record, uint32_t argument1 = 1, uint32_t argument2 = 2) {
    return static_cast<uint32_t>(Invoke(__imp__KeInsertQueueApc, {record, argument1, argument2, 0}));
  }

  uint32_t thread_block_ = 0;
};

TEST_F(ApcExports, InitializeFillsTheRecord) {
  const uint32_t record = Scratch(0x2000);
  std::memset(Host(record), 0xEE, apc::kSize);
  Invoke(__imp__KeInitializeApc, {record, thread_block_, 0x82100000, 0x82100010, 0x82100020, 1, 0x77});
  EXPECT_EQ(Byte(record + apc::kType), 18);
  EXPECT_EQ(Byte(record + 1), 0);
  EXPECT_EQ(Byte(record + apc::kProcessorMode), 1);
  EXPECT_EQ(Byte(record + apc::kInserted), 0);
  EXPECT_EQ(Load32(record + apc::kThread), thread_block_);
  EXPECT_EQ(Load32(record + apc::kKernelRoutine), 0x82100000u);
  EXPECT_EQ(Load32(record + apc::kRundownRoutine), 0x82100010u);
  EXPECT_EQ(Load32(record + apc::kNormalRoutine), 0x82100020u);
  EXPECT_EQ(Load32(record + apc::kNormalContext), 0x77u);
  EXPECT_EQ(Load32(record + apc::kListEntry), 0xEEEEEEEEu) << "the list entry is not touched";
  EXPECT_EQ(Load32(record + apc::kArgument1), 0xEEEEEEEEu) << "nor the arguments";
  // A special APC (no normal routine): mode and context 0.
  Invoke(__imp__KeInitializeApc, {record, thread_block_, 0x82100000, 0, 0, 1, 0x77});
  EXPECT_EQ(Byte(record + apc::kProcessorMode), 0);
  EXPECT_EQ(Load32(record + apc::kNormalContext), 0u);
}

TEST_F(ApcExports, SpecialApcsGoAheadOfNormalOnesInArrivalOrder) {
  // Three special APCs into an empty list keep their order.
  const uint32_t s1 = Apc(0, 0), s2 = Apc(1, 0), s3 = Apc(2, 0);
  for (uint32_t record : {s1, s2, s3}) EXPECT_EQ(Insert(record), 1u);
  EXPECT_EQ(List(0), (std::vector<uint32_t>{s1, s2, s3}));

  for (uint32_t record : {s1, s2, s3}) EXPECT_EQ(Invoke(__imp__KeRemoveQueueApc, {record}), 1u);
  EXPECT_TRUE(List(0).empty());

  // Behind two normal APCs of the same list, a special one goes in front of
  // both, and a second special one behind the first.
  const uint32_t n1 = Apc(3, 0x82100020, 0), n2 = Apc(4, 0x82100030, 0);
  const uint32_t s4 = Apc(5, 0), s5 = Apc(6, 0);
  for (uint32_t record : {n1, n2, s4, s5}) EXPECT_EQ(Insert(record, 11, 22), 1u);
  EXPECT_EQ(List(0), (std::vector<uint32_t>{s4, s5, n1, n2}));
  EXPECT_TRUE(List(1).empty());
  EXPECT_EQ(Load32(n2 + apc::kArgument1), 11u);
  EXPECT_EQ(Load32(n2 + apc::kArgument2), 22u);
  EXPECT_EQ(Byte(s5 + apc::kInserted), 1);
}

TEST_F(ApcExports, InsertAndRemoveRefuseWhatTheyCannotDo) {
  Byte(ProcessorBlock() + pcr::kIrql) = 0;
  const uint32_t n1 = Apc(0, 0x82100020);
  EXPECT_EQ(Insert(n1, 5, 6), 1u);
  // Inserting again: refused, the list and the arguments as they were.
  EXPECT_EQ(Insert(n1, 7, 8), 0u);
  EXPECT_EQ(List(1), (std::vector<uint32_t>{n1}));
  EXPECT_EQ(Load32(n1 + apc::kArgument1), 5u);
  // The lock was released and the level put back after each call.
  EXPECT_EQ(Load32(thread_block_ + block::kApcLock), 0u);
  EXPECT_EQ(Byte(ProcessorBlock() + pcr::kIrql), 0);

  // A thread that takes no APCs, and a record without a thread.
  const uint32_t n2 = Apc(1, 0x82100020);
  Byte(thread_block_ + block::kApcQueueable) = 0;
  EXPECT_EQ(Insert(n2), 0u);
  Byte(thread_block_ + block::kApcQueueable) = 1;
  Store32(n2 + apc::kThread, 0);
  EXPECT_EQ(Insert(n2), 0u);
  EXPECT_EQ(Invoke(__imp__KeRemoveQueueApc, {n2}), 0u);

  // Remove: 1 and unlinked for a queued record, 0 for one that is not.
  Store32(n2 + apc::kThread, thread_block_);
  EXPECT_EQ(Insert(n2), 1u);
  EXPECT_EQ(Invoke(__imp__KeRemoveQueueApc, {n1}), 1u);
  EXPECT_EQ(Byte(n1 + apc::kInserted), 0);
  EXPECT_EQ(List(1), (std::vector<uint32_t>{n2}));
  EXPECT_EQ(Invoke(__imp__KeRemoveQueueApc, {n1}), 0u);
  EXPECT_EQ(Invoke(__imp__KeRemoveQueueApc, {n2}), 1u);
  EXPECT_TRUE(List(1).empty());
  EXPECT_EQ(Byte(ProcessorBlock() + pcr::kIrql), 0);
}

TEST_F(ApcExports, AnyProcessorModeButZeroUsesTheSecondList) {
  const uint32_t record = Apc(0, 0x82100020, 5);
  EXPECT_EQ(Insert(record), 1u);
  EXPECT_EQ(List(1), (std::vector<uint32_t>{record}));
  EXPECT_EQ(Load32(thread_block_ + block::kApcLock), 0u) << "the lock after the heads is untouched";
}

TEST_F(ApcExports, QueuedApcRunsOnTheThreadsAlertableWait) {
  // The thread waits, alertable, on an event nobody sets; a queued APC ends the
  // wait with 0xC0 after its routine has run on that thread.
  auto* raw = new XEvent(kernel_.get());
  raw->Initialize(true, false);
  object_ref<XEvent> event(raw);
  std::atomic<uint32_t> context{0}, argument1{0}, argument2{0};
  std::atomic<XThread*> ran_on{nullptr};
  const uint32_t routine = Bind(2, [&](PPCContext& ctx) {
    context = ctx.r3.u32;
    argument1 = ctx.r4.u32;
    argument2 = ctx.r5.u32;
    ran_on = XThread::GetCurrentThread();
  });
  std::atomic<bool> waiting{false};
  std::atomic<uint64_t> status{0};
  object_ref<XThread> thread = StartGuest(1, [&](PPCContext& ctx) {
    waiting = true;
    status = Invoke(__imp__NtWaitForSingleObjectEx, ctx, {event->handle(), 1, 1, 0});
  });
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  Invoke(__imp__NtQueueApcThread, {thread->handle(), routine, 0xC0FFEE, 11, 22});
  ASSERT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(status.load(), 0xC0u);
  EXPECT_EQ(context.load(), 0xC0FFEEu);
  EXPECT_EQ(argument1.load(), 11u);
  EXPECT_EQ(argument2.load(), 22u);
  EXPECT_EQ(ran_on.load(), thread.get());
}

TEST_F(ApcExports, QueueingToWhatIsNoThreadOnlyLogs) {
  auto* raw = new XEvent(kernel_.get());
  raw->Initialize(true, false);
  object_ref<XEvent> event(raw);
  ctx_.r3.u64 = event->handle();
  Invoke(__imp__NtQueueApcThread, {event->handle(), 0x82100020, 0, 0, 0});
  EXPECT_EQ(ctx_.r3.u64, event->handle()) << "no result";
  EXPECT_EQ(sink_->Count("NtQueueApcThread: Incorrect thread handle! Might cause crash"), 1u);

  std::atomic<bool> waiting{false};
  auto release = object_ref<XEvent>(new XEvent(kernel_.get()));
  release->Initialize(true, false);
  object_ref<XThread> thread = StartGuest(1, [&](PPCContext&) {
    waiting = true;
    release->Wait(3, 1, 0, nullptr);
  });
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  Invoke(__imp__NtQueueApcThread, {thread->handle(), 0, 0, 0, 0});
  EXPECT_EQ(sink_->Count("NtQueueApcThread: Incorrect apc routine! Might cause crash"), 1u);
  const uint32_t head = thread->guest_object_address() + block::kApcListHeads + 8;
  EXPECT_EQ(Load32(head), head) << "nothing queued";
  release->Set(0, false);
  EXPECT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
}

TEST_F(ApcExports, TlsSlotsOfTheCallingThread) {
  EXPECT_EQ(Invoke(__imp__KeTlsFree, {0xFFFFFFFFu}), 0u);
  std::atomic<uint64_t> fresh{1}, stored{0}, read{0}, refused{1}, reused{1}, freed{0};
  OnGuestThread([&](PPCContext& ctx) {
    const uint32_t slot = static_cast<uint32_t>(Invoke(__imp__KeTlsAlloc, ctx, {}));
    fresh = Invoke(__imp__KeTlsGetValue, ctx, {slot});
    stored = Invoke(__imp__KeTlsSetValue, ctx, {slot, 0xBEEF});
    read = Invoke(__imp__KeTlsGetValue, ctx, {slot});
    refused = Invoke(__imp__KeTlsSetValue, ctx, {0x10000, 1});
    freed = Invoke(__imp__KeTlsFree, ctx, {slot});
    // The freed slot comes back with the value 0.
    const uint32_t again = static_cast<uint32_t>(Invoke(__imp__KeTlsAlloc, ctx, {}));
    reused = again == slot ? Invoke(__imp__KeTlsGetValue, ctx, {again}) : 0xDEAD;
  });
  EXPECT_EQ(fresh.load(), 0u);
  EXPECT_EQ(stored.load(), 1u);
  EXPECT_EQ(read.load(), 0xBEEFu);
  EXPECT_EQ(refused.load(), 0u);
  EXPECT_EQ(freed.load(), 1u);
  EXPECT_EQ(reused.load(), 0u);
}

class DpcExports : public GuestKernelTest {};

TEST_F(DpcExports, QueuedOnceWithTheFirstArgumentsAndRunByTheKernel) {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> seen_record{0}, seen_context{0}, seen_argument1{0}, seen_argument2{0};
  const uint32_t routine = Bind(3, [&](PPCContext& ctx) {
    seen_record = ctx.r3.u32;
    seen_context = ctx.r4.u32;
    seen_argument1 = ctx.r5.u32;
    seen_argument2 = ctx.r6.u32;
    ++runs;
  });
  const uint32_t dpc = Scratch(0x3000);
  std::memset(Host(dpc), 0xEE, 0x20);
  Invoke(__imp__KeInitializeDpc, {dpc, routine, 0x55});
  EXPECT_EQ(Load32(dpc), 19u << 16) << "16-bit type 19, then 0";
  EXPECT_EQ(Load32(dpc + 0x0C), routine);
  EXPECT_EQ(Load32(dpc + 0x10), 0x55u);
  EXPECT_EQ(Load32(dpc + 0x14), 0xEEEEEEEEu) << "the arguments are not touched";
  {
    // Holding the global critical region keeps the kernel's DPC thread away
    // while the queue is checked.
    std::lock_guard hold(vantor::thread::global_critical_region::mutex());
    EXPECT_EQ(Invoke(__imp__KeInsertQueueDpc, {dpc, 1, 2}), 1u);
    EXPECT_EQ(Invoke(__imp__KeInsertQueueDpc, {dpc, 3, 4}), 0u);
    EXPECT_EQ(Load32(dpc + 0x14), 1u);
    EXPECT_EQ(Load32(dpc + 0x18), 2u);
    EXPECT_EQ(Invoke(__imp__KeRemoveQueueDpc, {dpc}), 1u);
    EXPECT_EQ(Invoke(__imp__KeRemoveQueueDpc, {dpc}), 0u);
    EXPECT_EQ(Invoke(__imp__KeInsertQueueDpc, {dpc, 5, 6}), 1u);
  }
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  EXPECT_EQ(seen_record.load(), dpc);
  EXPECT_EQ(seen_context.load(), 0x55u);
  EXPECT_EQ(seen_argument1.load(), 5u);
  EXPECT_EQ(seen_argument2.load(), 6u);
}

}  // namespace

// Spin locks, IRQL, critical regions, read-write locks and interlocked lists,
// with a contention run of eight guest threads.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <vantor/kernel/exports.h>
#include <vantor/system/dispatcher_objects.h>

#include "guest_thread_support.h"
#include "kernel/kernel_exports.h"

namespace {

using namespace vantor::kernel::xboxkrnl;
using namespace vantor::system;
using quenmark::test::GuestKernelTest;
namespace pcr = vantor::system::guest::pcr;

// Runs the lock exports on lock words, list headers and a level byte in guest memory, and checks
// the values they leave there. Steps that cannot block go through Invoke on the test's own
// context, whose r13 points at a scratch processor block; callers that must block run on guest
// threads with contexts of their own. The blocking tests hold the lock, start a holder thread,
// poll the lock's waiting counters until that thread is queued, and only then release and see who
// owns it. The contention test compares plain counters with the number of loops made.
class LockExports : public GuestKernelTest {
 protected:
  // Returns a reference into guest memory, so tests both set and read the level through it. It is
  // a single byte and needs no byte swap.
  uint8_t& Irql() const { return Byte(ProcessorBlock() + pcr::kIrql); }
};

TEST_F(LockExports, SpinLocksHoldTheCallersProcessorBlockAndRaiseTheLevel) {
  const uint32_t lock = Scratch(0x100);
  Store32(lock, 0);
  // A start level of 1 differs from both the raised level 2 and a zeroed byte, so the result below
  // can only be the level found on entry.
  Irql() = 1;
  EXPECT_EQ(Invoke(__imp__KfAcquireSpinLock, {lock}), 1u) << "the old level";
  EXPECT_EQ(Irql(), 2);
  EXPECT_EQ(Load32(lock), ProcessorBlock());
  // Held: a try fails at once.
  EXPECT_EQ(Invoke(__imp__KeTryToAcquireSpinLockAtRaisedIrql, {lock}), 0u);
  // The level to go back to is the second argument, not something the lock remembers: the acquire
  // answered 1, but passing 0 ends at 0.
  Invoke(__imp__KfReleaseSpinLock, {lock, 0});
  EXPECT_EQ(Load32(lock), 0u);
  EXPECT_EQ(Irql(), 0) << "an old level below 2 is put back";

  Irql() = 5;
  Invoke(__imp__KfAcquireSpinLock, {lock});
  // The 5 from before the acquire does not come back, since the release knows only the 2 it is
  // given.
  Invoke(__imp__KfReleaseSpinLock, {lock, 2});
  EXPECT_EQ(Irql(), 2) << "an old level of 2 or more leaves the level as it is";

  // At raised level: the level is not touched.
  Irql() = 7;
  ctx_.r3.u64 = lock;
  Invoke(__imp__KeAcquireSpinLockAtRaisedIrql, {lock});
  // Invoke left the lock's address in r3 as the argument, and finding it there afterwards shows
  // that the handler did not write r3.
  EXPECT_EQ(ctx_.r3.u64, lock) << "no result";
  EXPECT_EQ(Load32(lock), ProcessorBlock());
  Invoke(__imp__KeReleaseSpinLockFromRaisedIrql, {lock});
  EXPECT_EQ(Load32(lock), 0u);
  EXPECT_EQ(Invoke(__imp__KeTryToAcquireSpinLockAtRaisedIrql, {lock}), 1u);
  EXPECT_EQ(Load32(lock), ProcessorBlock());
  EXPECT_EQ(Irql(), 7);

  // A release frees the lock whoever holds it.
  Store32(lock, 0x12345678);
  // The word holds a value that is not this context's processor block, so a release that compared
  // owners would leave it in place.
  Invoke(__imp__KeReleaseSpinLockFromRaisedIrql, {lock});
  EXPECT_EQ(Load32(lock), 0u);
}

TEST_F(LockExports, AThreadWithoutAProcessorBlockStillHoldsItsLock) {
  const uint32_t lock = Scratch(0x100);
  Store32(lock, 0);
  // A lock normally stores r13 as its holder, and with r13 at 0 that would be the very value that
  // means free. A different non-zero word has to be stored.
  ctx_.r13.u64 = 0;
  Invoke(__imp__KfAcquireSpinLock, {lock});
  const uint32_t holder = Load32(lock);
  EXPECT_NE(holder, 0u);
  EXPECT_EQ(holder & 1u, 1u) << "a tag that no processor block can have";
  EXPECT_EQ(Invoke(__imp__KeTryToAcquireSpinLockAtRaisedIrql, {lock}), 0u);
  uint32_t other_thread = 0;
  // The second caller is a host thread whose zeroed context also has no processor block. It must
  // still see the lock as held. The join comes before other_thread is read, so a plain variable is
  // enough.
  std::thread([&] {
    PPCContext other{};
    other.r3.u64 = lock;
    __imp__KeTryToAcquireSpinLockAtRaisedIrql(other, base());
    other_thread = other.r3.u32;
  }).join();
  EXPECT_EQ(other_thread, 0u);
  Invoke(__imp__KfReleaseSpinLock, {lock, 0});
  EXPECT_EQ(Load32(lock), 0u);
}

TEST_F(LockExports, IrqlChangesAreNotChecked) {
  Irql() = 0;
  EXPECT_EQ(Invoke(__imp__KeRaiseIrqlToDpcLevel, {}), 0u);
  EXPECT_EQ(Irql(), 2);
  // 0x101 cut to its low byte is 1, so this raise in fact lowers the level from 2 to 1 and is
  // still carried out.
  EXPECT_EQ(Invoke(__imp__KfRaiseIrql, {0x101}), 2u) << "the low byte is the level";
  EXPECT_EQ(Irql(), 1);
  Invoke(__imp__KfLowerIrql, {4});
  EXPECT_EQ(Irql(), 4) << "a lower that raises is taken as it is";
}

TEST_F(LockExports, CriticalRegionsOfTheCallingThread) {
  // Both start at -1, which differs from the expected depths 2 and 0, so a body that never ran
  // cannot pass.
  std::atomic<int> inside{-1}, after{-1};
  OnGuestThread([&](PPCContext& ctx) {
    Invoke(__imp__KeEnterCriticalRegion, ctx, {});
    Invoke(__imp__KeEnterCriticalRegion, ctx, {});
    // The depth belongs to the calling thread, so it has to be read inside the guest thread's body
    // and carried out through the atomics.
    inside = XThread::GetCurrentThread()->critical_region_depth();
    Invoke(__imp__KeLeaveCriticalRegion, ctx, {});
    Invoke(__imp__KeLeaveCriticalRegion, ctx, {});
    after = XThread::GetCurrentThread()->critical_region_depth();
  });
  EXPECT_EQ(inside.load(), 2);
  EXPECT_EQ(after.load(), 0);
}

// Lays the lock out at a scratch address and reads its counters straight from guest memory. The
// count at offset 0 is holders plus waiters minus one: -1 when free, 0 with one holder, 1 with two
// readers inside or with one holder and one waiter. The words after it count waiting writers,
// waiting readers and readers inside.
class ReadWriteLockExports : public GuestKernelTest {
 protected:
  void SetUp() override {
    GuestKernelTest::SetUp();
    lock_ = Scratch(0x100);
    // Fills all 0x38 bytes of the lock with a non-zero pattern first, so a field that the
    // initialisation skips cannot pass for a cleared one.
    std::memset(Host(lock_), 0xEE, 0x38);
    Invoke(__imp__ExInitializeReadWriteLock, {lock_});
  }
  // Read as signed because a free lock stores 0xFFFFFFFF, which stands for -1.
  int32_t Count() const { return static_cast<int32_t>(Load32(lock_)); }
  uint32_t WritersWaiting() const { return Load32(lock_ + 0x04); }
  uint32_t ReadersWaiting() const { return Load32(lock_ + 0x08); }
  uint32_t ReadersEntered() const { return Load32(lock_ + 0x0C); }

  object_ref<XEvent> ManualEvent() {
    auto* event = new XEvent(kernel_.get());
    event->Initialize(true, false);
    return object_ref<XEvent>(event);
  }
  // A guest thread that takes the lock (shared or exclusive), says so, holds
  // it until release is set, then releases it.
  object_ref<XThread> Holder(int slot, PPCFunc* acquire, std::atomic<bool>& owned, const object_ref<XEvent>& release) {
    // The body keeps references to owned and release, so both must outlive the thread. The tests
    // wait for each holder to end before their locals go.
    return StartGuest(slot, [this, acquire, &owned, &release](PPCContext& ctx) {
      Invoke(acquire, ctx, {lock_});
      // Set only once the acquire has returned, so a false value together with a raised waiting
      // counter means that the thread is blocked inside the acquire.
      owned = true;
      release->Wait(3, 1, 0, nullptr);
      Invoke(__imp__ExReleaseReadWriteLock, ctx, {lock_});
    });
  }
  // Gives a blocked thread time to show that it stays blocked.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

  uint32_t lock_ = 0;
};

TEST_F(ReadWriteLockExports, InitialisationAndTheTryForms) {
  EXPECT_EQ(Count(), -1);
  EXPECT_EQ(WritersWaiting(), 0u);
  EXPECT_EQ(ReadersWaiting(), 0u);
  EXPECT_EQ(ReadersEntered(), 0u);
  EXPECT_EQ(Byte(lock_ + 0x10), 1) << "auto-reset writer event";
  EXPECT_EQ(Load32(lock_ + 0x1C), 0u) << "the event header is cleared";
  EXPECT_EQ(Byte(lock_ + 0x20), 5) << "reader semaphore";
  EXPECT_EQ(Load32(lock_ + 0x24), 0u);
  EXPECT_EQ(Load32(lock_ + 0x30), 0x7FFFFFFFu);
  EXPECT_EQ(Load32(lock_ + 0x34), 0u) << "the spin lock is free";

  // Gives the level a known value, so that the check at the end of the test can tell that each
  // operation put it back.
  Byte(ProcessorBlock() + pcr::kIrql) = 0;
  EXPECT_EQ(Invoke(__imp__ExTryToAcquireReadWriteLockExclusive, {lock_}), 1u);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Invoke(__imp__ExTryToAcquireReadWriteLockExclusive, {lock_}), 0u);
  EXPECT_EQ(Invoke(__imp__ExTryToAcquireReadWriteLockShared, {lock_}), 0u) << "held exclusively";
  Invoke(__imp__ExReleaseReadWriteLock, {lock_});
  // One release is enough to reach -1, which shows that the two failed tries before it added
  // nothing to the count.
  EXPECT_EQ(Count(), -1);

  EXPECT_EQ(Invoke(__imp__ExTryToAcquireReadWriteLockShared, {lock_}), 1u);
  EXPECT_EQ(Invoke(__imp__ExTryToAcquireReadWriteLockShared, {lock_}), 1u) << "readers share";
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(ReadersEntered(), 2u);
  EXPECT_EQ(Invoke(__imp__ExTryToAcquireReadWriteLockExclusive, {lock_}), 0u);
  Invoke(__imp__ExReleaseReadWriteLock, {lock_});
  Invoke(__imp__ExReleaseReadWriteLock, {lock_});
  // Two shared holds take two releases, from 1 through 0 to -1, and the refused exclusive try in
  // between left no trace.
  EXPECT_EQ(Count(), -1);
  EXPECT_EQ(ReadersEntered(), 0u);
  // Every operation put the level back and freed the spin lock.
  EXPECT_EQ(Byte(ProcessorBlock() + pcr::kIrql), 0);
  EXPECT_EQ(Load32(lock_ + 0x34), 0u);
}

TEST_F(ReadWriteLockExports, ASecondWriterWaitsForTheFirst) {
  Invoke(__imp__ExAcquireReadWriteLockExclusive, {lock_});
  EXPECT_EQ(Count(), 0);
  std::atomic<bool> owned{false};
  auto release = ManualEvent();
  object_ref<XThread> second = Holder(1, &__imp__ExAcquireReadWriteLockExclusive, owned, release);
  // The counter proves that the second thread has queued. Without this wait, owned could be false
  // merely because the thread had not started yet.
  ASSERT_TRUE(Eventually([&] { return WritersWaiting() == 1; }));
  Settle();
  EXPECT_FALSE(owned.load());
  // One holder plus one waiter minus one.
  EXPECT_EQ(Count(), 1);

  Invoke(__imp__ExReleaseReadWriteLock, {lock_});
  ASSERT_TRUE(Eventually([&] { return owned.load(); }));
  // Read before release is set. Once the holder may go on, it could free the lock and the count
  // would already be -1.
  EXPECT_EQ(Count(), 0) << "the second writer owns it";
  EXPECT_EQ(WritersWaiting(), 0u);
  release->Set(0, false);
  ASSERT_EQ(second->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(Count(), -1);
}

TEST_F(ReadWriteLockExports, WaitingReadersGoInTogetherAndTheLastOneOutWakesAWriter) {
  Invoke(__imp__ExAcquireReadWriteLockExclusive, {lock_});
  std::atomic<bool> first_owned{false}, second_owned{false}, writer_owned{false};
  auto release_first = ManualEvent(), release_second = ManualEvent(), release_writer = ManualEvent();
  object_ref<XThread> first = Holder(1, &__imp__ExAcquireReadWriteLockShared, first_owned, release_first);
  object_ref<XThread> second = Holder(2, &__imp__ExAcquireReadWriteLockShared, second_owned, release_second);
  // Both readers must be queued before the writer leaves, or one of them could simply walk into a
  // free lock and the test would not show that a single release wakes them together.
  ASSERT_TRUE(Eventually([&] { return ReadersWaiting() == 2; }));
  EXPECT_FALSE(first_owned.load() || second_owned.load());

  // The writer leaves: both readers are let in at once.
  Invoke(__imp__ExReleaseReadWriteLock, {lock_});
  ASSERT_TRUE(Eventually([&] { return first_owned.load() && second_owned.load(); }));
  EXPECT_EQ(ReadersEntered(), 2u);
  EXPECT_EQ(ReadersWaiting(), 0u);
  // Two readers inside minus one. The writer's share went away with its release, and the readers
  // were already counted while they waited.
  EXPECT_EQ(Count(), 1);

  // A writer now waits; a reader leaving while the other stays wakes nobody.
  object_ref<XThread> writer = Holder(3, &__imp__ExAcquireReadWriteLockExclusive, writer_owned, release_writer);
  // The writer has to be waiting before the first reader leaves, or that release would have nobody
  // it could wrongly wake.
  ASSERT_TRUE(Eventually([&] { return WritersWaiting() == 1; }));
  release_first->Set(0, false);
  ASSERT_EQ(first->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  Settle();
  EXPECT_FALSE(writer_owned.load());
  EXPECT_EQ(ReadersEntered(), 1u);
  EXPECT_EQ(WritersWaiting(), 1u);

  // The last reader out hands the lock to the writer.
  release_second->Set(0, false);
  // The count goes from 1 (one reader and the waiting writer) to 0, so the lock passes straight to
  // the writer without showing -1 in between.
  ASSERT_TRUE(Eventually([&] { return writer_owned.load(); }));
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(WritersWaiting(), 0u);
  release_writer->Set(0, false);
  ASSERT_EQ(second->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  ASSERT_EQ(writer->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(Count(), -1);
}

class SListExports : public GuestKernelTest {
 protected:
  struct Header {
    uint32_t first;
    uint16_t depth, sequence;
  };
  // Takes the header apart field by field with byte swaps. The three loads are separate, so the
  // result is one consistent state only while no other thread changes the list.
  Header Read(uint32_t header) const {
    return {Load32(header), vantor::load_and_swap<uint16_t>(Host(header + 4)),
            vantor::load_and_swap<uint16_t>(Host(header + 6))};
  }
};

TEST_F(SListExports, PushPushPopThenFlush) {
  const uint32_t header = Scratch(0x100);  // 8-byte aligned
  const uint32_t a = Scratch(0x200), b = Scratch(0x210);
  std::memset(Host(header), 0, 8);
  EXPECT_EQ(Invoke(__imp__InterlockedPushEntrySList, {header, a}), 0u);
  EXPECT_EQ(Invoke(__imp__InterlockedPushEntrySList, {header, b}), a) << "the previous first entry";
  EXPECT_EQ(Load32(b), a) << "the link to the next entry";
  EXPECT_EQ(Invoke(__imp__InterlockedPopEntrySList, {header}), b);
  Header after = Read(header);
  EXPECT_EQ(after.first, a);
  EXPECT_EQ(after.depth, 1);
  // Two pushes made it 2, while the depth went 1, 2 and back to 1 with the pop.
  EXPECT_EQ(after.sequence, 2) << "a pop leaves the sequence";

  EXPECT_EQ(Invoke(__imp__InterlockedFlushSList, {header}), a);
  after = Read(header);
  EXPECT_EQ(after.first, 0u);
  EXPECT_EQ(after.depth, 0);
  // The flush clears the sequence as well, so the whole 8-byte header is zero again.
  EXPECT_EQ(after.sequence, 0);
  EXPECT_EQ(Invoke(__imp__InterlockedPopEntrySList, {header}), 0u) << "empty";
  EXPECT_EQ(Read(header).first, 0u);

  // Depth and sequence wrap at 65536.
  vantor::store_and_swap<uint16_t>(Host(header + 4), 0xFFFF);
  vantor::store_and_swap<uint16_t>(Host(header + 6), 0xFFFF);
  Invoke(__imp__InterlockedPushEntrySList, {header, a});
  after = Read(header);
  // Each 16-bit field wraps on its own. Were both raised by one 32-bit addition, 0xFFFFFFFF +
  // 0x00010001 would carry out of the sequence and leave a depth of 1 instead of 0.
  EXPECT_EQ(after.depth, 0);
  EXPECT_EQ(after.sequence, 0);
}

// Eight guest threads share a spin lock, a critical section and a read-write
// lock for a while, each guarding a plain counter; readers holding the
// read-write lock shared must never see its counter move. Every counter ends
// at the exact number of increments made.
TEST_F(LockExports, EightThreadsContendWithoutLosingAnIncrement) {
  constexpr int kThreads = 8;
  const uint32_t spin_lock = Scratch(0x100);
  const uint32_t critical_section = Scratch(0x140);
  const uint32_t rw_lock = Scratch(0x180);
  const uint32_t counters = Scratch(0x200);  // spin, critical section, read-write
  Store32(spin_lock, 0);
  std::memset(Host(counters), 0, 12);
  Invoke(__imp__RtlInitializeCriticalSection, {critical_section});
  Invoke(__imp__ExInitializeReadWriteLock, {rw_lock});

  // One deadline for all threads, fixed before the first starts, so they stop at about the same
  // time however late each one began.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::atomic<uint64_t> iterations{0};
  std::atomic<int> torn_reads{0};
  std::vector<object_ref<XThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(StartGuest(t, [&](PPCContext& ctx) {
      // Counted privately and added to the shared total once at the end, so the threads meet only
      // at the locks under test while they loop.
      uint64_t own = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        const uint32_t old_irql = static_cast<uint32_t>(Invoke(__imp__KfAcquireSpinLock, ctx, {spin_lock}));
        // A separate load and store on purpose: if two threads were inside together, both could
        // read 7 and both store 8, and the counter would end below the total.
        Store32(counters, Load32(counters) + 1);
        Invoke(__imp__KfReleaseSpinLock, ctx, {spin_lock, old_irql});

        Invoke(__imp__RtlEnterCriticalSection, ctx, {critical_section});
        Store32(counters + 4, Load32(counters + 4) + 1);
        Invoke(__imp__RtlLeaveCriticalSection, ctx, {critical_section});

        Invoke(__imp__ExAcquireReadWriteLockExclusive, ctx, {rw_lock});
        Store32(counters + 8, Load32(counters + 8) + 1);
        Invoke(__imp__ExReleaseReadWriteLock, ctx, {rw_lock});

        Invoke(__imp__ExAcquireReadWriteLockShared, ctx, {rw_lock});
        const uint32_t seen = Load32(counters + 8);
        // Offers the processor to others between the two reads, which gives a writer the chance to
        // change the counter if the shared hold did not keep it out.
        vantor::thread::MaybeYield();
        if (Load32(counters + 8) != seen) ++torn_reads;
        Invoke(__imp__ExReleaseReadWriteLock, ctx, {rw_lock});
        ++own;
      }
      iterations += own;
    }));
  }
  // The bodies use this function's locals by reference, and each adds its loops just before it
  // ends, so all of them must finish before the total is read.
  for (auto& thread : threads) ASSERT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);

  const uint64_t total = iterations.load();
  EXPECT_GT(total, static_cast<uint64_t>(kThreads));
  EXPECT_EQ(Load32(counters), total) << "spin lock";
  EXPECT_EQ(Load32(counters + 4), total) << "critical section";
  EXPECT_EQ(Load32(counters + 8), total) << "read-write lock";
  EXPECT_EQ(torn_reads.load(), 0) << "a writer got in while a reader held the lock";
  EXPECT_EQ(Load32(spin_lock), 0u);
  EXPECT_EQ(static_cast<int32_t>(Load32(rw_lock)), -1) << "the read-write lock ends free";
  EXPECT_EQ(Load32(rw_lock + 0x04), 0u);
  EXPECT_EQ(Load32(rw_lock + 0x08), 0u);
}

}  // namespace

/*
 * Checks the threading layer: events, semaphores, threads, atomics, the global critical region and
 * the guest clocks. Waits with a zero timeout poll the state of an object, short ones show that it
 * stays unsignalled, and waits without a timeout join a thread. Where order between threads
 * matters, the tests force it with a gate event, a held lock or a semaphore.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "vantor/clock.h"
#include "vantor/thread.h"

namespace vantor::thread {
namespace {

using namespace std::chrono_literals;

TEST(Thread, EventsAutoAndManualReset) {
  // The argument is the initial state: this event starts signalled, the manual one below does not.
  auto automatic = Event::CreateAutoResetEvent(true);
  EXPECT_EQ(Wait(automatic.get(), false, 0ms), WaitResult::kSuccess);
  EXPECT_EQ(Wait(automatic.get(), false, 0ms), WaitResult::kTimeout);  // the wait took the signal

  auto manual = Event::CreateManualResetEvent(false);
  EXPECT_EQ(Wait(manual.get(), false, 1ms), WaitResult::kTimeout);
  manual->Set();
  EXPECT_EQ(Wait(manual.get(), false, 0ms), WaitResult::kSuccess);
  EXPECT_EQ(Wait(manual.get(), false, 0ms), WaitResult::kSuccess);
  manual->Reset();
  EXPECT_EQ(Wait(manual.get(), false, 0ms), WaitResult::kTimeout);
}

// The third argument asks for all handles when true and for any one when false.
TEST(Thread, WaitMultipleAnyAndAll) {
  auto a = Event::CreateManualResetEvent(false);
  auto b = Event::CreateAutoResetEvent(false);
  WaitHandle* handles[] = {a.get(), b.get()};
  EXPECT_EQ(WaitMultiple(handles, 2, false, false, 1ms).first, WaitResult::kTimeout);
  b->Set();
  auto any = WaitMultiple(handles, 2, false, false, 0ms);
  EXPECT_EQ(any.first, WaitResult::kSuccess);
  // The index of the handle that ended the wait: b, as only b was set.
  EXPECT_EQ(any.second, 1u);
  a->Set();
  EXPECT_EQ(WaitMultiple(handles, 2, true, false, 1ms).first, WaitResult::kTimeout);  // b was taken
  b->Set();
  EXPECT_EQ(WaitMultiple(handles, 2, true, false, 0ms).first, WaitResult::kSuccess);
  // An empty list is an error, even for a wait for all, which could otherwise count as met at
  // once.
  EXPECT_EQ(WaitMultiple(nullptr, 0, true, false, 0ms).first, WaitResult::kFailed);
}

TEST(Thread, SemaphoreCountsAndRefusesPastMaximum) {
  // Starts at 1 with a maximum of 2. The first release reports 1 and makes it 2; the second would
  // make it 3, so it is refused and changes nothing. That leaves exactly two waits that succeed.
  auto semaphore = Semaphore::Create(1, 2);
  ASSERT_NE(semaphore, nullptr);
  int32_t previous = -1;
  EXPECT_TRUE(semaphore->Release(1, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(semaphore->Release(1, &previous));
  EXPECT_EQ(Wait(semaphore.get(), false, 0ms), WaitResult::kSuccess);
  EXPECT_EQ(Wait(semaphore.get(), false, 0ms), WaitResult::kSuccess);
  EXPECT_EQ(Wait(semaphore.get(), false, 0ms), WaitResult::kTimeout);
  // An initial count above the maximum gives no semaphore.
  EXPECT_EQ(Semaphore::Create(3, 2), nullptr);
}

TEST(Thread, CreateRunsSignalsAndNamesItsThread) {
  std::atomic<uint32_t> id{0};
  std::atomic<bool> saw_self{false};
  // Keeps the new thread alive, so that the short wait on it below has to time out.
  auto gate = Event::CreateManualResetEvent(false);
  Thread::CreationParameters params;
  params.stack_size = 4 * 1024 * 1024;
  std::unique_ptr<Thread> thread = Thread::Create(params, [&] {
    set_current_thread_name("Native Engine Owner");
    id = current_thread_system_id();
    saw_self = Thread::GetCurrentThread() != nullptr;
    Wait(gate.get(), false);
  });
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(Wait(thread.get(), false, 1ms), WaitResult::kTimeout);
  gate->Set();
  // A thread object is signalled when its thread ends, so this wait makes the checks after it see
  // the final values.
  EXPECT_EQ(Wait(thread.get(), false), WaitResult::kSuccess);
  EXPECT_TRUE(thread->finished());
  EXPECT_TRUE(saw_self);
  EXPECT_EQ(thread->system_id(), id.load());
  EXPECT_NE(id.load(), current_thread_system_id());
  EXPECT_EQ(Thread::GetCurrentThread(), nullptr);  // the test's own thread is no runtime thread
}

TEST(Thread, CreateSuspendedWaitsForResume) {
  std::atomic<bool> ran{false};
  Thread::CreationParameters params;
  params.create_suspended = true;
  auto thread = Thread::Create(params, [&] { ran = true; });
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(Wait(thread.get(), false, 5ms), WaitResult::kTimeout);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(thread->Resume());
  // The first call already let the thread go, so there is nothing left to resume.
  EXPECT_FALSE(thread->Resume());
  EXPECT_EQ(Wait(thread.get(), false), WaitResult::kSuccess);
  EXPECT_TRUE(ran);
}

TEST(Thread, AtomicsAndCriticalRegion) {
  volatile uint32_t word = 5;
  // The arguments are the expected value, the new value and the address. 4 does not match 5, so
  // the word stays 5 and the next call can change it to 9.
  EXPECT_FALSE(atomic_cas(4u, 9u, &word));
  EXPECT_TRUE(atomic_cas(5u, 9u, &word));
  EXPECT_EQ(word, 9u);
  volatile uint64_t wide = 1;
  EXPECT_TRUE(atomic_cas(uint64_t{1}, uint64_t{1} << 40, &wide));
  atomic_store_release(uint64_t{3}, &wide);
  EXPECT_EQ(wide, 3u);

  // Recursive, and shared by every thread.
  auto outer = global_critical_region().Acquire();
  // Would block forever if the region were not recursive.
  auto inner = global_critical_region().Acquire();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    std::lock_guard lock(global_critical_region::mutex());
    entered = true;
  });
  // Gives the other thread time to reach the lock, where it has to stay while this thread holds
  // the region.
  Sleep(2ms);
  EXPECT_FALSE(entered);
  // The region was acquired twice, so the other thread can enter only after both unlocks.
  inner.unlock();
  outer.unlock();
  other.join();
  EXPECT_TRUE(entered);
}

TEST(Thread, Clocks) {
  EXPECT_EQ(Clock::guest_tick_frequency(), 50000000u);
  const uint64_t first = Clock::QueryGuestTickCount();
  // 2 ms are 100,000 ticks at 50 MHz, enough for the count to move.
  Sleep(2ms);
  EXPECT_GT(Clock::QueryGuestTickCount(), first);
  // 2020-01-01 in 100 ns intervals since 1601.
  EXPECT_GT(Clock::QueryGuestSystemTime(), 132223104000000000ull);
}

}  // namespace
}  // namespace vantor::thread

namespace vantor::thread {
namespace {

// A pulse wakes the threads already waiting (all for manual reset, one for auto
// reset), leaves the event reset, and is not seen by a wait that starts later.
TEST(Thread, PulseWakesWaitersPresentAtThePulse) {
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    auto event = manual ? Event::CreateManualResetEvent(false) : Event::CreateAutoResetEvent(false);
    // Each waiter releases it once as it starts to wait on the event.
    auto ready = Semaphore::Create(0, 2);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&] {
        // Announce and wait under one signal-and-wait, so the pulse cannot come in between.
        if (SignalAndWait(ready.get(), event.get(), false, std::chrono::seconds(30)) == WaitResult::kSuccess) {
          // Only successful waits count: a waiter that missed its pulse would time out after 30
          // seconds and leave the total below 2.
          woken.fetch_add(1);
        }
      });
    }
    // After two units both threads are waiting on the event, so the pulse finds them there.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(Wait(ready.get(), false, std::chrono::seconds(30)), WaitResult::kSuccess);
    }
    event->Pulse();
    if (!manual) {
      // The second waiter needs a second pulse.
      while (woken.load() < 1) {
        Sleep(std::chrono::milliseconds(1));
      }
      // An auto-reset pulse frees one thread only; the other must still be waiting.
      EXPECT_EQ(woken.load(), 1);
      event->Pulse();
    }
    for (auto& waiter : waiters) {
      waiter.join();
    }
    EXPECT_EQ(woken.load(), 2);
    // No signal may remain after the last pulse, for either kind of event.
    EXPECT_EQ(Wait(event.get(), false, std::chrono::milliseconds(0)), WaitResult::kTimeout);
  }
}

}  // namespace
}  // namespace vantor::thread

/*
 * Checks the kernel's waitable objects, the handle table and the binding of objects to guest
 * memory, each against a fresh kernel from the fixture. Most tests signal an object and then wait
 * on it with a zero timeout, which answers at once and so reads the state without blocking. Where
 * a wait is meant to take the signal, a second one must time out. Objects are held through counted
 * references, and some checks follow those counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "vantor/byte_order.h"
#include "vantor/system/dispatcher_objects.h"
#include "vantor/system/guest_records.h"

namespace vantor::test {
namespace {

using namespace vantor::system;

// The returned reference takes over the one the new object starts with and adds none, so the
// object goes when the caller's reference and its handles are gone.
object_ref<XEvent> MakeEvent(KernelState* kernel, bool manual_reset, bool initial = false) {
  auto* event = new XEvent(kernel);
  event->Initialize(manual_reset, initial);
  return object_ref<XEvent>(event);
}

using EventTest = KernelFixture;

TEST_F(EventTest, ManualResetWakesEveryWaiterAutoResetExactlyOne) {
  for (const bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual reset" : "auto reset");
    auto event = MakeEvent(kernel_.get(), manual);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        EXPECT_EQ(event->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
        ++woken;
      });
    }
    // It does not matter whether the threads are waiting yet. A manual-reset event stays set for
    // latecomers, and an auto-reset event stays set until one wait takes it.
    event->Set(0, false);
    if (manual) {
      EXPECT_TRUE(Eventually([&] { return woken.load() == 3; }));
    } else {
      ASSERT_TRUE(Eventually([&] { return woken.load() >= 1; }));
      // Gives a second waiter, woken by mistake, time to show up before the count is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(woken.load(), 1);  // the wait took the signal
      event->Set(0, false);
      event->Set(0, false);
      // A set while nobody waits may be taken by the next wait only, so sets
      // are repeated until every waiter has one.
      EXPECT_TRUE(Eventually([&] {
        if (woken.load() < 3) event->Set(0, false);
        return woken.load() == 3;
      }));
    }
    // The threads use event and woken by reference, so they must end before this round's variables
    // do.
    for (auto& waiter : waiters) waiter.join();
  }
}

TEST_F(EventTest, TimeoutsInGuestUnits) {
  auto event = MakeEvent(kernel_.get(), true);
  // A pointer to zero means look and return at once, while a null pointer means wait without
  // limit.
  const uint64_t poll = 0;
  EXPECT_EQ(event->Wait(0, 0, 0, &poll), X_STATUS_TIMEOUT);
  // Guest time counts units of 100 ns, and negative values are relative: 30 ms is -300,000.
  const uint64_t relative = RelativeMs(30);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event->Wait(0, 0, 0, &relative), X_STATUS_TIMEOUT);
  // One millisecond less than asked for, as leeway for rounding between clocks.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
  event->Set(0, false);
  EXPECT_EQ(event->Wait(0, 0, 0, &poll), X_STATUS_SUCCESS);
  // Reset answers the state from before the call: 1 for the set event, then 0.
  EXPECT_EQ(event->Reset(), 1);
  EXPECT_EQ(event->Reset(), 0);
}

TEST_F(EventTest, WaitMultipleAnyAnswersTheIndexAllNeedsEvery) {
  auto a = MakeEvent(kernel_.get(), true);
  auto b = MakeEvent(kernel_.get(), true);
  XObject* objects[] = {a.get(), b.get()};
  const uint64_t poll = 0;
  b->Set(0, false);
  // The third argument is 1 to wait for any object and 0 for all of them. Only b, at index 1, is
  // set, so the answer is success plus 1.
  EXPECT_EQ(XObject::WaitMultiple(2, objects, 1, 0, 0, 0, &poll), X_STATUS_SUCCESS + 1);
  EXPECT_EQ(XObject::WaitMultiple(2, objects, 0, 0, 0, 0, &poll), X_STATUS_TIMEOUT);
  a->Set(0, false);
  // The earlier wait for any did not use up b, because it is a manual-reset event, so setting a
  // completes the pair.
  EXPECT_EQ(XObject::WaitMultiple(2, objects, 0, 0, 0, 0, &poll), X_STATUS_SUCCESS);
}

TEST_F(EventTest, SemaphoreCountsAndLimits) {
  auto* semaphore = new XSemaphore(kernel_.get());
  object_ref<XSemaphore> owner(semaphore);
  // A starting count of 3 above the limit of 2 is refused.
  EXPECT_FALSE((XSemaphore(kernel_.get()).Initialize(3, 2)));
  ASSERT_TRUE(semaphore->Initialize(1, 2));
  int32_t previous = -1;
  EXPECT_TRUE(semaphore->ReleaseSemaphore(1, &previous));
  EXPECT_EQ(previous, 1);
  // A refused release still reports the count, 2, and leaves it there: exactly two of the waits
  // below succeed and the third times out.
  EXPECT_FALSE(semaphore->ReleaseSemaphore(1, &previous));  // would pass 2
  EXPECT_EQ(previous, 2);
  const uint64_t poll = 0;
  EXPECT_EQ(semaphore->Wait(0, 0, 0, &poll), X_STATUS_SUCCESS);
  EXPECT_EQ(semaphore->Wait(0, 0, 0, &poll), X_STATUS_SUCCESS);
  EXPECT_EQ(semaphore->Wait(0, 0, 0, &poll), X_STATUS_TIMEOUT);
}

TEST_F(EventTest, TimerSignalsWhenDue) {
  auto* timer = new XTimer(kernel_.get());
  object_ref<XTimer> owner(timer);
  timer->Initialize(1);
  const uint64_t poll = 0;
  EXPECT_EQ(timer->Wait(0, 0, 0, &poll), X_STATUS_TIMEOUT);
  // -200,000 units of 100 ns, so the timer is due 20 ms from now.
  timer->SetTimer(-20 * 10'000, 0, 0, 0, false);
  EXPECT_EQ(timer->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(timer->Wait(0, 0, 0, &poll), X_STATUS_TIMEOUT);  // synchronization timer: taken
}

TEST_F(EventTest, ObjectTableHandlesAndNames) {
  auto event = MakeEvent(kernel_.get(), true);
  ObjectTable* table = kernel_->object_table();
  const X_HANDLE handle = event->handle();
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(table->LookupObject(handle).get(), event.get());
  EXPECT_FALSE(table->LookupObject(handle + 4));
  ASSERT_EQ(table->AddNameMapping("Quenmark.Ready", handle), X_STATUS_SUCCESS);
  X_HANDLE found = 0;
  // Names are matched without regard to case.
  ASSERT_EQ(table->GetObjectByName("quenmark.ready", &found), X_STATUS_SUCCESS);
  EXPECT_EQ(found, handle);
  EXPECT_EQ(event->handle_ref_count(), 2);  // the lookup raised it
  // Gives back the count the lookup by name added, so that one handle reference is left for the
  // release below.
  event->ReleaseHandle();
  EXPECT_EQ(table->GetObjectsByType(XObject::Type::Event).size(), 1u);
  // Releasing the last handle reference also drops the name, as the lookup after it shows.
  EXPECT_EQ(table->ReleaseHandle(handle), X_STATUS_SUCCESS);  // the last handle goes
  EXPECT_FALSE(table->LookupObject(handle));
  EXPECT_EQ(table->GetObjectByName("Quenmark.Ready", &found), X_STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(event->pointer_ref_count(), 1);  // only ours is left
}

TEST_F(EventTest, GuestHeaderBindsOneObjectAndKeepsItsState) {
  const uint32_t record = memory_->SystemHeapAlloc(16);
  uint8_t* header = Host(record);
  std::memset(header, 0, 16);
  // The first byte gives the kind of object. The state follows at offset 4 and is big-endian,
  // hence the swapping store and load.
  header[0] = 1;                     // auto-reset event
  store_and_swap<uint32_t>(header + 4, 1);  // signalled
  XObject* first = XObject::GetNativeObject(kernel_.get(), header);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->type(), XObject::Type::Event);
  XObject* again = XObject::GetNativeObject(kernel_.get(), header);
  EXPECT_EQ(first, again);
  const uint64_t poll = 0;
  EXPECT_EQ(first->Wait(0, 0, 0, &poll), X_STATUS_SUCCESS);
  EXPECT_EQ(load_and_swap<uint32_t>(header + 4), 0u);  // the state is kept in the header
  EXPECT_EQ(first->Wait(0, 0, 0, &poll), X_STATUS_TIMEOUT);
  // Both calls answered the same object but each gave out its own reference, so there are two to
  // release.
  again->Release();
  first->Release();
  const uint32_t other = memory_->SystemHeapAlloc(16);
  std::memset(Host(other), 0, 16);
  Host(other)[0] = 42;  // no object kind
  EXPECT_EQ(XObject::GetNativeObject(kernel_.get(), Host(other)), nullptr);
  memory_->SystemHeapFree(other);
  // Clearing the record also wipes the earlier binding, so the same memory can become a semaphore:
  // kind 5, count 0 at offset 4, limit 4 at offset 0x10.
  std::memset(header, 0, 16);
  header[0] = 5;
  store_and_swap<uint32_t>(header + 0x10, 4);
  auto* semaphore = XObject::GetNativeObject<XSemaphore>(kernel_.get(), header, 5);  // initialised again
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(semaphore->count(), 0);
  semaphore->Release();
  memory_->SystemHeapFree(record);
}

}  // namespace
}  // namespace vantor::test

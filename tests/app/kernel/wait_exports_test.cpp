// Events, semaphores, mutants and timers by handle and in the title's records,
// and the waits on them.
#include <atomic>
#include <chrono>
#include <cstring>

#include <vantor/system/dispatcher_objects.h>
#include <vantor/system/object_table.h>

#include "guest_thread_support.h"
#include "kernel/kernel_exports.h"

namespace {

using namespace vantor::kernel::xboxkrnl;
using namespace vantor::system;
using quenmark::test::GuestKernelTest;

class WaitExports : public GuestKernelTest {
 protected:
  static constexpr uint32_t kUntouched = 0xAAAAAAAAu;

  // An object-attributes record naming name (offset: where in the scratch
  // area the record, its counted string and the characters go).
  uint32_t Attributes(uint32_t offset, const std::string& name) {
    const uint32_t record = Scratch(offset);
    const uint32_t counted = record + 0x10;
    const uint32_t characters = record + 0x20;
    std::memcpy(Host(characters), name.data(), name.size());
    Store32(record + 4, counted);
    vantor::store_and_swap<uint16_t>(Host(counted), static_cast<uint16_t>(name.size()));
    Store32(counted + 4, characters);
    return record;
  }
  template <typename T>
  object_ref<T> ObjectOf(X_HANDLE handle) {
    return kernel_->object_table()->LookupObject<T>(handle);
  }
  // A relative timeout of ms milliseconds in the guest's units, at Scratch(offset).
  uint32_t Timeout(uint32_t offset, int64_t ms) {
    vantor::store_and_swap<uint64_t>(Host(Scratch(offset)), static_cast<uint64_t>(-ms * 10'000));
    return Scratch(offset);
  }
};

TEST_F(WaitExports, NamedObjectsAreFoundAgainOnlyByTheirOwnType) {
  const uint32_t handle_out = Scratch(0);
  const uint32_t attributes = Attributes(0x100, "QuenmarkReady");
  ASSERT_EQ(Invoke(__imp__NtCreateEvent, {handle_out, attributes, 0, 0}), X_STATUS_SUCCESS);
  const X_HANDLE first = Load32(handle_out);
  object_ref<XEvent> event = ObjectOf<XEvent>(first);
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->manual_reset()) << "event type 0 is manual reset";
  EXPECT_EQ(event->handle_ref_count(), 1);

  // The same name again: "exists", and a further handle to the same event.
  EXPECT_EQ(Invoke(__imp__NtCreateEvent, {handle_out, attributes, 1, 0}), 0x40000000u);
  EXPECT_EQ(Load32(handle_out), first);
  EXPECT_EQ(event->handle_ref_count(), 2);
  // Without a handle output the count is left as it was.
  EXPECT_EQ(Invoke(__imp__NtCreateEvent, {0, attributes, 1, 0}), 0x40000000u);
  EXPECT_EQ(event->handle_ref_count(), 2);

  // A semaphore asked for under the event's name is made anew; the event's
  // handle count is unchanged.
  ASSERT_EQ(Invoke(__imp__NtCreateSemaphore, {handle_out, attributes, 1, 4}), X_STATUS_SUCCESS);
  EXPECT_NE(Load32(handle_out), first);
  EXPECT_TRUE(ObjectOf<XSemaphore>(Load32(handle_out)));
  EXPECT_EQ(event->handle_ref_count(), 2);

  // Mutants and timers follow the same rule.
  const uint32_t mutant_attributes = Attributes(0x200, "QuenmarkMutant");
  ASSERT_EQ(Invoke(__imp__NtCreateMutant, {handle_out, mutant_attributes, 0}), X_STATUS_SUCCESS);
  const X_HANDLE mutant = Load32(handle_out);
  EXPECT_EQ(Invoke(__imp__NtCreateMutant, {handle_out, mutant_attributes, 0}), 0x40000000u);
  EXPECT_EQ(Load32(handle_out), mutant);
  ASSERT_EQ(Invoke(__imp__NtCreateTimer, {handle_out, mutant_attributes, 1}), X_STATUS_SUCCESS);
  EXPECT_TRUE(ObjectOf<XTimer>(Load32(handle_out)));
}

TEST_F(WaitExports, SemaphoreCountsAndTheWordsWrittenOnEveryPath) {
  const uint32_t handle_out = Scratch(0), previous_out = Scratch(4);
  // Counts the runtime refuses: 0xC000000D and a 0 handle.
  Store32(handle_out, kUntouched);
  EXPECT_EQ(Invoke(__imp__NtCreateSemaphore, {handle_out, 0, 5, 2}), X_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Load32(handle_out), 0u);

  ASSERT_EQ(Invoke(__imp__NtCreateSemaphore, {handle_out, 0, 1, 3}), X_STATUS_SUCCESS);
  const X_HANDLE semaphore = Load32(handle_out);
  EXPECT_EQ(Invoke(__imp__NtReleaseSemaphore, {semaphore, 2, previous_out}), X_STATUS_SUCCESS);
  EXPECT_EQ(Load32(previous_out), 1u);
  EXPECT_EQ(Invoke(__imp__NtReleaseSemaphore, {semaphore, 1, previous_out}), 0xC000012Bu);
  EXPECT_EQ(Load32(previous_out), 3u);
  Store32(previous_out, kUntouched);
  EXPECT_EQ(Invoke(__imp__NtReleaseSemaphore, {0x1234, 1, previous_out}), X_STATUS_INVALID_HANDLE);
  EXPECT_EQ(Load32(previous_out), 0u);

  // A timer's current-state word is 0 on every path.
  ASSERT_EQ(Invoke(__imp__NtCreateTimer, {handle_out, 0, 0}), X_STATUS_SUCCESS);
  const X_HANDLE timer = Load32(handle_out);
  for (const X_HANDLE handle : {timer, X_HANDLE{0x1234}}) {
    Store32(previous_out, kUntouched);
    Invoke(__imp__NtCancelTimer, {handle, previous_out});
    EXPECT_EQ(Load32(previous_out), 0u);
  }
  EXPECT_EQ(Invoke(__imp__NtCancelTimer, {0x1234, previous_out}), X_STATUS_INVALID_HANDLE);
  // The due time is read from its pointer; without one nothing is set.
  EXPECT_EQ(Invoke(__imp__NtSetTimerEx, {timer, 0, 0, 0, 0, 0, 0}), X_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Invoke(__imp__NtSetTimerEx, {timer, Timeout(0x40, 1), 0, 0, 0, 0, 0}), X_STATUS_SUCCESS);
  EXPECT_EQ(Invoke(__imp__NtWaitForSingleObjectEx, {timer, 1, 0, Timeout(0x48, 10'000)}), X_STATUS_SUCCESS)
      << "the timer fires";
}

TEST_F(WaitExports, EventsAndMutantsByHandle) {
  const uint32_t handle_out = Scratch(0), state_out = Scratch(4);
  ASSERT_EQ(Invoke(__imp__NtCreateEvent, {handle_out, 0, 1, 0}), X_STATUS_SUCCESS);
  const X_HANDLE event = Load32(handle_out);
  EXPECT_FALSE(ObjectOf<XEvent>(event)->manual_reset()) << "event type 1 resets itself";
  Store32(state_out, kUntouched);
  EXPECT_EQ(Invoke(__imp__NtSetEvent, {event, state_out}), X_STATUS_SUCCESS);
  EXPECT_EQ(Load32(state_out), 0u) << "it was not signalled";
  EXPECT_EQ(Invoke(__imp__NtWaitForSingleObjectEx, {event, 1, 0, 0}), X_STATUS_SUCCESS) << "null: no timeout";
  EXPECT_EQ(Invoke(__imp__NtWaitForSingleObjectEx, {event, 1, 0, Timeout(0x40, 0)}), X_STATUS_TIMEOUT)
      << "taken by the first wait";
  EXPECT_EQ(Invoke(__imp__NtSetEvent, {event, 0}), X_STATUS_SUCCESS);
  EXPECT_EQ(Invoke(__imp__NtClearEvent, {event}), X_STATUS_SUCCESS);
  EXPECT_EQ(Invoke(__imp__NtWaitForSingleObjectEx, {event, 1, 0, Timeout(0x40, 0)}), X_STATUS_TIMEOUT);
  EXPECT_EQ(Invoke(__imp__NtPulseEvent, {event, state_out}), X_STATUS_SUCCESS);
  for (PPCFunc* handler : {&__imp__NtSetEvent, &__imp__NtPulseEvent, &__imp__NtClearEvent}) {
    EXPECT_EQ(Invoke(handler, {0x1234, 0}), X_STATUS_INVALID_HANDLE);
  }
  ASSERT_EQ(Invoke(__imp__NtCreateSemaphore, {handle_out, 0, 0, 1}), X_STATUS_SUCCESS);
  EXPECT_EQ(Invoke(__imp__NtSetEvent, {Load32(handle_out), 0}), X_STATUS_INVALID_HANDLE) << "not an event";

  // A mutant created owned is released by its owner; the second argument is
  // never written.
  std::atomic<uint64_t> first{1}, second{0};
  std::atomic<uint32_t> word{0};
  OnGuestThread([&](PPCContext& ctx) {
    Invoke(__imp__NtCreateMutant, ctx, {handle_out, 0, 1});
    const X_HANDLE mutant = Load32(handle_out);
    Store32(state_out, kUntouched);
    first = Invoke(__imp__NtReleaseMutant, ctx, {mutant, state_out});
    second = Invoke(__imp__NtReleaseMutant, ctx, {mutant, state_out});
    word = Load32(state_out);
  });
  EXPECT_EQ(first.load(), X_STATUS_SUCCESS);
  EXPECT_EQ(second.load(), X_STATUS_MUTANT_NOT_OWNED);
  EXPECT_EQ(word.load(), kUntouched);
}

TEST_F(WaitExports, ObjectsInTheTitlesRecords) {
  // An auto-reset event in place.
  const uint32_t event = Scratch(0x100);
  std::memset(Host(event), 0xEE, 0x20);
  Invoke(__imp__KeInitializeEvent, {event, 1, 0});
  EXPECT_EQ(Byte(event), 1);
  EXPECT_EQ(Load32(event + 0x08), 0u) << "the header is cleared";
  EXPECT_EQ(Byte(event + 0x10), 0xEE) << "nothing past the header";
  EXPECT_EQ(Invoke(__imp__KeSetEvent, {event, 1, 0}), 0u);
  EXPECT_EQ(Invoke(__imp__KeWaitForSingleObject, {event, 3, 1, 0, Timeout(0x40, 0)}), X_STATUS_SUCCESS);
  EXPECT_EQ(Invoke(__imp__KeWaitForSingleObject, {event, 3, 1, 0, Timeout(0x40, 0)}), X_STATUS_TIMEOUT);
  EXPECT_EQ(Invoke(__imp__KeSetEvent, {event, 1, 0}), 0u);
  EXPECT_EQ(Invoke(__imp__KeResetEvent, {event}), 1u) << "the previous state";
  EXPECT_EQ(Invoke(__imp__KePulseEvent, {event, 1, 0}), 0u);

  // A semaphore in place.
  const uint32_t semaphore = Scratch(0x200);
  Invoke(__imp__KeInitializeSemaphore, {semaphore, 1, 4});
  EXPECT_EQ(Byte(semaphore), 5);
  EXPECT_EQ(Load32(semaphore + 0x10), 4u);
  EXPECT_EQ(Invoke(__imp__KeReleaseSemaphore, {semaphore, 9, 2, 1}), 1u) << "the previous count";
  EXPECT_EQ(Invoke(__imp__KeWaitForSingleObject, {semaphore, 3, 1, 0, Timeout(0x40, 0)}), X_STATUS_SUCCESS);

  // Records of the wrong kind, or of no kind the runtime knows.
  EXPECT_EQ(Invoke(__imp__KeSetEvent, {semaphore, 1, 0}), 0u);
  EXPECT_EQ(Invoke(__imp__KeReleaseSemaphore, {event, 0, 1, 0}), 0u);
  const uint32_t unknown = Scratch(0x300);
  Byte(unknown) = 0x30;
  EXPECT_EQ(Invoke(__imp__KeWaitForSingleObject, {unknown, 3, 1, 0, 0}), 0x80u);
  EXPECT_EQ(Invoke(__imp__KeResetEvent, {unknown}), 0u);

  // A timer record: its fields set, bytes 0x01 and 0x18 to 0x23 left alone.
  const uint32_t timer = Scratch(0x400);
  std::memset(Host(timer), 0xEE, 0x28);
  Invoke(__imp__KeInitializeTimerEx, {timer, 1, 0x1234});
  EXPECT_EQ(Byte(timer), 9);
  EXPECT_EQ(Byte(timer + 1), 0xEE);
  EXPECT_EQ(Byte(timer + 2), 0x34);
  EXPECT_EQ(Byte(timer + 3), 0);
  EXPECT_EQ(Load32(timer + 4), 0u);
  EXPECT_EQ(Load32(timer + 8), timer + 8);
  EXPECT_EQ(Load32(timer + 12), timer + 8);
  EXPECT_EQ(vantor::load_and_swap<uint64_t>(Host(timer + 0x10)), 0u);
  for (uint32_t offset = 0x18; offset < 0x24; ++offset) EXPECT_EQ(Byte(timer + offset), 0xEE) << offset;
  EXPECT_EQ(Load32(timer + 0x24), 0u);
}

TEST_F(WaitExports, MultipleWaitsRefuseABadEntryBeforeWaiting) {
  const uint32_t handle_out = Scratch(0);
  const uint32_t handles = Scratch(0x100);
  ASSERT_EQ(Invoke(__imp__NtCreateEvent, {handle_out, 0, 0, 0}), X_STATUS_SUCCESS);
  const X_HANDLE unsignalled = Load32(handle_out);
  ASSERT_EQ(Invoke(__imp__NtCreateEvent, {handle_out, 0, 0, 1}), X_STATUS_SUCCESS);
  const X_HANDLE signalled = Load32(handle_out);

  // With no timeout, a wait for all of these would block for good.
  Store32(handles, unsignalled);
  Store32(handles + 4, 0x1234);
  EXPECT_EQ(Invoke(__imp__NtWaitForMultipleObjectsEx, {2, handles, 0, 1, 0, 0}), X_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Invoke(__imp__NtWaitForMultipleObjectsEx, {65, handles, 0, 1, 0, 0}), X_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Invoke(__imp__NtWaitForMultipleObjectsEx, {2, 0, 0, 1, 0, 0}), X_STATUS_INVALID_PARAMETER);
  // Any of them: the signalled one's index.
  Store32(handles + 4, signalled);
  EXPECT_EQ(Invoke(__imp__NtWaitForMultipleObjectsEx, {2, handles, 1, 1, 0, 0}), 1u);

  // The same by record address.
  const uint32_t records = Scratch(0x200);
  const uint32_t first = Scratch(0x300), second = Scratch(0x320);
  Invoke(__imp__KeInitializeEvent, {first, 0, 0});
  Store32(records, first);
  Store32(records + 4, Scratch(0x340));
  Byte(Scratch(0x340)) = 0x30;  // no runtime object for it
  EXPECT_EQ(Invoke(__imp__KeWaitForMultipleObjects, {2, records, 0, 3, 1, 0, 0, 0}), X_STATUS_INVALID_PARAMETER);
  Invoke(__imp__KeInitializeEvent, {second, 0, 1});
  Store32(records + 4, second);
  EXPECT_EQ(Invoke(__imp__KeWaitForMultipleObjects, {2, records, 1, 3, 1, 0, Timeout(0x40, 0), 0}), 1u);

  // Signal one, wait on another.
  EXPECT_EQ(Invoke(__imp__NtSignalAndWaitForSingleObjectEx, {unsignalled, signalled, 0, 0, 0}), X_STATUS_SUCCESS);
  EXPECT_EQ(Invoke(__imp__NtWaitForSingleObjectEx, {unsignalled, 1, 0, Timeout(0x40, 0)}), X_STATUS_SUCCESS);
  EXPECT_EQ(Invoke(__imp__NtSignalAndWaitForSingleObjectEx, {0x1234, signalled, 0, 0, 0}), X_STATUS_INVALID_HANDLE);
}

TEST_F(WaitExports, AlertableWaitsRunThePendingCallsOnlyWhenAlertable) {
  struct Result {
    std::atomic<uint64_t> status{0};
    std::atomic<int> calls{0};
  };
  Result alertable, plain, delayed, no_interval;
  std::atomic<int> plain_calls_after_wait{-1};
  const uint32_t record = Scratch(0x100);
  Invoke(__imp__KeInitializeEvent, {record, 0, 0});
  OnGuestThread([&](PPCContext& ctx) {
    XThread* self = XThread::GetCurrentThread();
    self->EnqueueHostCallback([&] { ++alertable.calls; });
    alertable.status = Invoke(__imp__KeWaitForSingleObject, ctx, {record, 3, 1, 1, Timeout(0x40, 5'000)});

    self->EnqueueHostCallback([&] { ++plain.calls; });
    plain.status = Invoke(__imp__KeWaitForSingleObject, ctx, {record, 3, 1, 0, Timeout(0x48, 20)});
    plain_calls_after_wait = plain.calls.load();
    self->DeliverAPCs();  // the call left pending above

    // An alertable delay runs them before it sleeps, even when it then times out.
    self->EnqueueHostCallback([&] { ++delayed.calls; });
    delayed.status = Invoke(__imp__KeDelayExecutionThread, ctx, {1, 1, Timeout(0x50, 1)});

    no_interval.status = Invoke(__imp__KeDelayExecutionThread, ctx, {1, 0, 0});
  });
  EXPECT_EQ(alertable.status.load(), 0xC0u);
  EXPECT_EQ(alertable.calls.load(), 1);
  EXPECT_EQ(plain.status.load(), X_STATUS_TIMEOUT);
  EXPECT_EQ(plain_calls_after_wait.load(), 0) << "a wait that is not alertable runs nothing";
  EXPECT_EQ(delayed.status.load(), X_STATUS_SUCCESS);
  EXPECT_EQ(delayed.calls.load(), 1);
  EXPECT_EQ(no_interval.status.load(), X_STATUS_INVALID_PARAMETER);

  // Off a guest thread the host thread sleeps the interval.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Invoke(__imp__KeDelayExecutionThread, {1, 1, Timeout(0x58, 20)}), X_STATUS_SUCCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(19));
}

}  // namespace

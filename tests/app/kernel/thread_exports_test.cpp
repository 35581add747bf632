// Guest thread exports: creation (stack sizes, flags, outputs), suspension and
// resumption by handle and by thread block, affinity, priority, the boost
// flag, the process type, the stack pointers and the clock queries.
#include <atomic>

#include <vantor/clock.h>
#include <vantor/system/dispatcher_objects.h>
#include <vantor/system/object_table.h>
#include <vantor/system/xmodule.h>

#include "guest_thread_support.h"
#include "kernel/kernel_exports.h"

namespace {

using namespace vantor::kernel::xboxkrnl;
using namespace vantor::system;
using quenmark::test::GuestKernelTest;
namespace block = vantor::system::guest::thread_block;
namespace pcr = vantor::system::guest::pcr;

// Drives the guest thread exports through their handlers and checks three places for each effect:
// the returned status, the output words in scratch guest memory, and the state of the runtime
// XThread. Threads come either from Create, which goes through ExCreateThread, or from
// StartWaiting, which yields a thread held alive by an event. Output words are preset to
// kUntouched wherever a test must tell an unwritten output from a written one. The tests wait for
// the threads they create or start to end, because the thread bodies use locals of the test by
// reference.
class ThreadExports : public GuestKernelTest {
 protected:
  // Differs from 0, so a handler that wrote a zero count or handle can be told from one that wrote
  // nothing.
  static constexpr uint32_t kUntouched = 0xAAAAAAAAu;

  // ExCreateThread through its handler; the two outputs at Scratch(0) and
  // Scratch(4), preset to kUntouched.
  X_STATUS Create(uint32_t start, uint32_t stack_size, uint32_t flags) {
    // Preset on every call, so a second creation in the same test cannot pass on the handle or id
    // left by the first.
    Store32(Scratch(0), kUntouched);
    Store32(Scratch(4), kUntouched);
    return static_cast<X_STATUS>(
        Invoke(__imp__ExCreateThread, {Scratch(0), stack_size, Scratch(4), 0, start, 0x1234, flags}));
  }
  // Gives an empty reference when the handle names no thread, so callers assert on the result
  // before using it.
  object_ref<XThread> ThreadOf(X_HANDLE handle) { return kernel_->object_table()->LookupObject<XThread>(handle); }
  // The thread of the last creation's handle output, which must be a handle.
  object_ref<XThread> Created() { return ThreadOf(Load32(Scratch(0))); }

  // A guest thread that waits on release before it ends.
  object_ref<XThread> StartWaiting(const object_ref<XEvent>& release, std::atomic<bool>& running) {
    // The body holds release and running by reference. The caller therefore has to set the event
    // and wait for the thread before either local goes out of scope.
    return StartGuest(0, [&release, &running](PPCContext&) {
      running = true;
      release->Wait(3, 1, 0, nullptr);
    });
  }
  // Starts unsignalled, so a thread that waits on it blocks until the test calls Set.
  object_ref<XEvent> ManualEvent() {
    auto* event = new XEvent(kernel_.get());
    event->Initialize(true, false);
    return object_ref<XEvent>(event);
  }
};

TEST_F(ThreadExports, StackSizesAreRoundedToPagesAndRaisedToSixteenKiB) {
  struct Case {
    uint32_t requested, expected;
  };
  // 1 rounds up to one page, 0x1000, and is then raised to 0x4000. 0x4001 becomes 0x5000 and
  // 0x12345 becomes 0x13000. 0xFFFFF000 is already a whole number of pages, while 0xFFFFF001 +
  // 0xFFF leaves 32 bits and gives 0.
  for (const Case& c : {Case{1, 0x4000}, Case{0x4000, 0x4000}, Case{0x4001, 0x5000}, Case{0x10000, 0x10000},
                        Case{0x12345, 0x13000}, Case{0xFFFFF000u, 0xFFFFF000u}, Case{0xFFFFF001u, 0}}) {
    EXPECT_EQ(GuestThreadStackSize(c.requested), c.expected) << std::hex << c.requested;
  }
  const uint32_t start = Bind(1, [](PPCContext&) {});
  // Two of the sizes again on real threads, one raised to the minimum and one rounded, to show
  // that the handler applies the same rule as the helper.
  for (const Case& c : {Case{1, 0x4000}, Case{0x4001, 0x5000}}) {
    ASSERT_EQ(Create(start, c.requested, 0), X_STATUS_SUCCESS);
    object_ref<XThread> thread = Created();
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->stack_size(), c.expected) << std::hex << c.requested;
    thread->Wait(0, 0, 0, nullptr);
  }
}

TEST_F(ThreadExports, AStackSizeOfZeroTakesTheExecutablesDefault) {
  auto executable = object_ref<UserModule>(new UserModule(kernel_.get(), "game:\\default.xex"));
  // The last argument is the default stack size. 0x6001 is no page multiple, so the 0x7000
  // expected below can only come from rounding the default up.
  ASSERT_EQ(executable->LoadFromMemory(quenmark::test::BuildXex(0x82000000u, 0, {}, {}, 0x6001)), 0u);
  kernel_->SetExecutableModule(std::move(executable));
  const uint32_t start = Bind(1, [](PPCContext&) {});
  ASSERT_EQ(Create(start, 0, 0), X_STATUS_SUCCESS);
  object_ref<XThread> thread = Created();
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->stack_size(), 0x7000u) << "the default, rounded like any other size";
  thread->Wait(0, 0, 0, nullptr);
  // Takes the module out of the kernel again, so no default stack size from this test stays behind
  // in it.
  kernel_->SetExecutableModule({});
}

TEST_F(ThreadExports, CreationFlagsChooseTheOutputAndTheProcess) {
  const uint32_t start = Bind(1, [](PPCContext&) {});
  struct Case {
    uint32_t flags;
    bool block_output, system_process;
  };
  // Bit 0x80 turns the first output from a handle into the address of the thread block, and bit
  // 0x2 puts the thread in the system process and logs a message. The 0x82 case shows that the two
  // act independently.
  for (const Case& c : {Case{0, false, false}, Case{0x80, true, false}, Case{0x2, false, true},
                        Case{0x82, true, true}}) {
    // The message count below is per case, so lines logged by the previous case must go first.
    sink_->Clear();
    ASSERT_EQ(Create(start, 0x8000, c.flags), X_STATUS_SUCCESS) << c.flags;
    const uint32_t output = Load32(Scratch(0));
    object_ref<XThread> thread;
    if (c.block_output) {
      // Goes back from the guest address of the block to the runtime thread, which works only if
      // the output really is a thread block.
      thread = object_ref<XThread>(XObject::GetNativeObject<XThread>(kernel_.get(), Host(output)));
      ASSERT_TRUE(thread) << "the output is the thread block";
      EXPECT_EQ(output, thread->guest_object_address());
    } else {
      thread = ThreadOf(output);
      ASSERT_TRUE(thread) << "the output is a handle";
    }
    EXPECT_EQ(Load32(Scratch(4)), thread->thread_id());
    EXPECT_EQ(thread->creation_flags(), c.flags) << "passed to the runtime unchanged";
    EXPECT_EQ(thread->guest_process(), c.system_process ? kernel_->system_process() : kernel_->title_process());
    EXPECT_EQ(sink_->Count("[ExCreateThread] Guest is creating a system thread!"), c.system_process ? 1u : 0u);
    thread->Wait(0, 0, 0, nullptr);
  }
}

TEST_F(ThreadExports, FailedCreationLeavesTheOutputs) {
  const uint32_t start = Bind(1, [](PPCContext&) {});
  // More than guest memory can give, and a size too large to round up.
  for (const uint32_t stack_size : {0xFFFFF000u, 0xFFFFF001u}) {
    sink_->Clear();
    const X_STATUS status = Create(start, stack_size, 0);
    // NTSTATUS success codes lie below 0x40000000, so this demands a failure without fixing which
    // code the runtime chose.
    EXPECT_GE(status, 0x40000000u);
    EXPECT_EQ(Load32(Scratch(0)), kUntouched);
    EXPECT_EQ(Load32(Scratch(4)), kUntouched);
    EXPECT_EQ(sink_->Count("Thread creation failed: "), 1u);
  }
}

TEST_F(ThreadExports, SuspendCountsByHandleAndByBlock) {
  std::atomic<bool> ran{false};
  const uint32_t start = Bind(1, [&](PPCContext&) { ran = true; });
  // Created suspended, so the body cannot set ran until the count has come down to 0.
  ASSERT_EQ(Create(start, 0, kThreadCreateSuspended), X_STATUS_SUCCESS);
  const X_HANDLE handle = Load32(Scratch(0));
  object_ref<XThread> thread = ThreadOf(handle);
  ASSERT_TRUE(thread);

  // Suspended at creation: the count is 1 until resumed.
  const uint32_t count_out = Scratch(8);
  // Answers the old count, 1, and leaves 2. The resume by handle then reports 2 and leaves 1, and
  // the resume by block takes it to 0, which lets the thread start.
  EXPECT_EQ(KeSuspendThread_entry(MakeGuestPtr(base(), thread->guest_object_address())), 1u)
      << "the count before the call";
  EXPECT_EQ(Invoke(__imp__NtResumeThread, {handle, count_out}), X_STATUS_SUCCESS);
  EXPECT_EQ(Load32(count_out), 2u);
  EXPECT_EQ(Invoke(__imp__KeResumeThread, {thread->guest_object_address()}), X_STATUS_SUCCESS);
  EXPECT_EQ(thread->suspend_count(), 0u);
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);

  // A running thread is suspended and resumed by handle.
  auto release = ManualEvent();
  std::atomic<bool> running{false};
  object_ref<XThread> waiter = StartWaiting(release, running);
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  X_HANDLE waiter_handle = waiter->handle();
  // The word still holds 2 from the resume above, so it is reset before the 0 of a thread that was
  // not suspended is expected.
  Store32(count_out, kUntouched);
  EXPECT_EQ(Invoke(__imp__NtSuspendThread, {waiter_handle, count_out}), X_STATUS_SUCCESS);
  EXPECT_EQ(Load32(count_out), 0u);
  EXPECT_EQ(Invoke(__imp__NtResumeThread, {waiter_handle, count_out}), X_STATUS_SUCCESS);
  EXPECT_EQ(Load32(count_out), 1u);
  // Set only after the resume has brought the count back to 0. Without it the wait on the next
  // line would not end.
  release->Set(0, false);
  EXPECT_EQ(waiter->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
}

TEST_F(ThreadExports, SuspendAndResumeRefuseWhatIsNoLiveThread) {
  const uint32_t count_out = Scratch(8);
  auto event = ManualEvent();
  // Handles that name no thread: 0xC0000008, and the count output still gets 0.
  for (const X_HANDLE handle : {X_HANDLE{0x1234}, event->handle()}) {
    for (PPCFunc* handler : {&__imp__NtResumeThread, &__imp__NtSuspendThread}) {
      Store32(count_out, kUntouched);
      EXPECT_EQ(Invoke(handler, {handle, count_out}), X_STATUS_INVALID_HANDLE);
      EXPECT_EQ(Load32(count_out), 0u);
    }
  }
  EXPECT_EQ(sink_->Count("[NtResumeThread] handle=00001234 NOT FOUND"), 1u);
  EXPECT_EQ(sink_->Count("[NtSuspendThread] handle=00001234 NOT FOUND"), 1u);
  // A block without a runtime thread.
  Store32(Scratch(0x100), 0);
  EXPECT_EQ(Invoke(__imp__KeResumeThread, {Scratch(0x100)}), X_STATUS_INVALID_HANDLE);
  // Two handles through two handlers make four messages, and KeResumeThread adds the fifth.
  EXPECT_EQ(sink_->Count("NOT FOUND"), 5u);
  EXPECT_EQ(KeSuspendThread_entry(MakeGuestPtr(base(), Scratch(0x100))), 0u);

  // A terminating thread is not suspended and its count word is left alone.
  auto release = ManualEvent();
  std::atomic<bool> running{false};
  object_ref<XThread> waiter = StartWaiting(release, running);
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  // Only the guest byte is changed. The thread itself is still waiting on the event, so the
  // refusal below comes from the byte and the thread can still be released and joined.
  Byte(waiter->guest_object_address() + block::kTerminating) = 1;
  Store32(count_out, kUntouched);
  // STATUS_THREAD_IS_TERMINATING. Unlike the invalid handle cases above, which store 0, this path
  // writes no count.
  EXPECT_EQ(Invoke(__imp__NtSuspendThread, {waiter->handle(), count_out}), 0xC000004Bu);
  EXPECT_EQ(Load32(count_out), kUntouched);
  EXPECT_EQ(waiter->suspend_count(), 0u);
  release->Set(0, false);
  EXPECT_EQ(waiter->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
}

TEST_F(ThreadExports, AffinityPriorityAndBoost) {
  auto release = ManualEvent();
  std::atomic<bool> running{false};
  object_ref<XThread> thread = StartWaiting(release, running);
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  const uint32_t thread_block = thread->guest_object_address();
  const uint32_t previous_out = Scratch(8);

  // The previous affinity is the one processor the thread runs on, not the
  // mask last set.
  EXPECT_EQ(Invoke(__imp__KeSetAffinityThread, {thread_block, 0x4, previous_out}), X_STATUS_SUCCESS);
  // Mask 0x4 has only bit 2 set, so the thread moves to processor 2, and the next call reports 1
  // << 2 = 0x4 as the previous affinity.
  EXPECT_EQ(thread->active_cpu(), 2);
  EXPECT_EQ(Invoke(__imp__KeSetAffinityThread, {thread_block, 0x30, previous_out}), X_STATUS_SUCCESS);
  EXPECT_EQ(Load32(previous_out), 0x4u);
  EXPECT_EQ(thread->affinity(), 0x30u);
  Store32(previous_out, kUntouched);
  // A mask of 0 names no processor. Neither this call nor the one with a foreign block may touch
  // the output or the affinity set before.
  EXPECT_EQ(Invoke(__imp__KeSetAffinityThread, {thread_block, 0, previous_out}), X_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Invoke(__imp__KeSetAffinityThread, {Scratch(0x100), 0x1, previous_out}), X_STATUS_INVALID_HANDLE);
  EXPECT_EQ(Load32(previous_out), kUntouched);
  EXPECT_EQ(thread->affinity(), 0x30u);

  // Priorities: the new value replaces the old, which is answered.
  EXPECT_EQ(Invoke(__imp__KeSetBasePriorityThread, {thread_block, 5}), 0u);
  // A negative priority travels as its 32-bit pattern, 0xFFFFFFFE for -2, and the query below must
  // give the same pattern back.
  EXPECT_EQ(Invoke(__imp__KeSetBasePriorityThread, {thread_block, static_cast<uint32_t>(-2)}), 5u);
  EXPECT_EQ(static_cast<uint32_t>(KeQueryBasePriorityThread_entry(MakeGuestPtr(base(), thread_block))),
            static_cast<uint32_t>(-2));
  EXPECT_EQ(KeQueryBasePriorityThread_entry(MakeGuestPtr(base(), Scratch(0x100))), 0u);
  EXPECT_EQ(Invoke(__imp__KeSetBasePriorityThread, {Scratch(0x100), 9}), 0u);

  // The boost flag: one exchange of the block's byte, whatever the thread.
  EXPECT_EQ(Invoke(__imp__KeSetDisableBoostThread, {thread_block, 0x101}), 0u);
  EXPECT_EQ(Invoke(__imp__KeSetDisableBoostThread, {thread_block, 1}), 1u);
  EXPECT_EQ(Byte(thread_block + block::kBoostDisabled), 1);
  EXPECT_EQ(Invoke(__imp__KeSetDisableBoostThread, {0, 1}), 0u) << "no block, nothing changed";

  release->Set(0, false);
  EXPECT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
}

TEST_F(ThreadExports, ProcessTypeFollowsTheProcessorBlockSelector) {
  const uint32_t processor_block = ProcessorBlock();
  const uint32_t thread_block = Scratch(0x200);
  Store32(processor_block + pcr::kCurrentThread, thread_block);
  // The two bytes get different values, 3 and 7, so each answer below shows which block it was
  // read from.
  Byte(thread_block + block::kProcessType) = 3;
  Byte(processor_block + pcr::kProcessType) = 7;

  Store32(processor_block + pcr::kProcessSelector, 0);
  EXPECT_EQ(Invoke(__imp__KeGetCurrentProcessType, {}), 3u) << "the thread block's byte";
  // With the selector at 0 the new type reaches the kernel state only, and both guest bytes keep
  // their values.
  Invoke(__imp__KeSetCurrentProcessType, {2});
  EXPECT_EQ(kernel_->process_type(), 2u);
  EXPECT_EQ(Byte(thread_block + block::kProcessType), 3) << "the thread block is not written";
  EXPECT_EQ(Byte(processor_block + pcr::kProcessType), 7) << "not written while the selector is 0";

  Store32(processor_block + pcr::kProcessSelector, 1);
  EXPECT_EQ(Invoke(__imp__KeGetCurrentProcessType, {}), 7u) << "the processor block's byte";
  // Called directly rather than through Invoke, so that r3 can be set and compared as a full
  // register. The stored byte is 1, the low byte of 0x101.
  ctx_.r3.u64 = 0x101;
  __imp__KeSetCurrentProcessType(ctx_, base());
  EXPECT_EQ(ctx_.r3.u64, 0x101u) << "no result";
  EXPECT_EQ(Byte(processor_block + pcr::kProcessType), 1);
  EXPECT_EQ(Invoke(__imp__KeGetCurrentProcessType, {}), 1u);
}

TEST_F(ThreadExports, StackPointersAndClockQueries) {
  const uint32_t processor_block = ProcessorBlock();
  const uint32_t thread_block = Scratch(0x200);
  // The arguments are the new stack pointer, the thread block, the allocation base, the stack base
  // and the limit. The stack grows down, so the base 0x70002000 is the high end, and base and
  // limit are copied to the processor block too.
  Invoke(__imp__KeSetCurrentStackPointers, {0x70001F00, thread_block, 0x70000000, 0x70002000, 0x70000100});
  EXPECT_EQ(ctx_.r1.u64, 0x70001F00u);
  EXPECT_EQ(Load32(thread_block + block::kStackAllocationBase), 0x70000000u);
  EXPECT_EQ(Load32(thread_block + block::kStackBase), 0x70002000u);
  EXPECT_EQ(Load32(thread_block + block::kStackLimit), 0x70000100u);
  EXPECT_EQ(Load32(processor_block + pcr::kStackBase), 0x70002000u);
  EXPECT_EQ(Load32(processor_block + pcr::kStackLimit), 0x70000100u);

  ctx_.r3.u64 = 0xFFFFFFFF00000000ull;
  EXPECT_EQ(Invoke(__imp__KeQueryPerformanceFrequency, {}), 50'000'000u);
  EXPECT_EQ(Invoke(__imp__NtYieldExecution, {}), 0u);
  const uint32_t time_out = Scratch(0x300);
  EXPECT_EQ(Invoke(__imp__KeQuerySystemTime, {time_out}), time_out) << "no result: r3 keeps the pointer";
  const uint64_t written = vantor::load_and_swap<uint64_t>(Host(time_out));
  // System time counts in units of 100 ns, so 1e8 allows ten seconds between the handler's reading
  // and this one.
  EXPECT_NEAR(static_cast<double>(written), static_cast<double>(vantor::Clock::QueryGuestSystemTime()), 1e8);
  EXPECT_EQ(Invoke(__imp__KeQuerySystemTime, {0}), 0u) << "a null output is ignored";
}

TEST_F(ThreadExports, TerminateEndsTheCallingThreadWithItsCode) {
  std::atomic<bool> after{false};
  // The call has to use the new thread's own context, since it ends whichever guest thread makes
  // it.
  object_ref<XThread> thread = StartGuest(1, [&](PPCContext& ctx) {
    Invoke(__imp__ExTerminateThread, ctx, {42});
    after = true;
  });
  // after is read only once the thread has ended, so a late write to it could not be missed.
  ASSERT_EQ(thread->Wait(0, 0, 0, nullptr), X_STATUS_SUCCESS);
  EXPECT_EQ(thread->exit_code(), 42);
  EXPECT_FALSE(after.load()) << "nothing runs after the call";
}

}  // namespace

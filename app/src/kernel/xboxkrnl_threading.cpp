// The threading exports' handlers: guest threads, TLS slots, APCs and DPCs,
// dispatcher objects and waits, spin locks, IRQL, read-write locks and
// interlocked lists, with the logged stubs of the group. The implementations
// are in the guest_*.cpp files beside this one. The registrar appends the
// group's rows between the video and the module rows.
#include <vantor/clock.h>
#include <vantor/system/xthread.h>
#include <vantor/thread.h>

#include "kernel/export_registry.h"
#include "kernel/kernel_exports.h"

using namespace vantor::kernel::xboxkrnl;
using vantor::system::XThread;

namespace {

// The guest address of the calling processor's block (r13).
uint32_t ProcessorBlock(const ExportCall& call) { return call.ctx().r13.u32; }

}  // namespace

// The stubs pass no arguments on, since each macro takes a name alone. Stub and real handler are
// registered through the same kind of table row, so turning a stub into a handler means replacing
// its macro and giving it a body, while its row stays as it is. KiApcNormalRoutineNop_ with the
// trailing underscore is a separate export from the real KiApcNormalRoutineNop further down.
VANTOR_KERNEL_STUB(KeInsertByKeyDeviceQueue)
VANTOR_KERNEL_STUB(KeInsertDeviceQueue)
VANTOR_KERNEL_STUB(KeInsertHeadQueue)
VANTOR_KERNEL_STUB(KeInsertQueue)
VANTOR_KERNEL_STUB(KeReleaseMutant)
VANTOR_KERNEL_STUB(KeRemoveByKeyDeviceQueue)
VANTOR_KERNEL_STUB(KeRemoveDeviceQueue)
VANTOR_KERNEL_STUB(KeRemoveEntryDeviceQueue)
VANTOR_KERNEL_STUB(KeRemoveQueue)
VANTOR_KERNEL_STUB(KeSetEventBoostPriority)
VANTOR_KERNEL_STUB(KiApcNormalRoutineNop_)

// --- Threads -------------------------------------------------------------------------

VANTOR_KERNEL_EXPORT(ExCreateThread) {
  // Argument numbers count from 1. All seven go through as raw words with the guest memory base
  // beside them, so turning any of them into a host address is left to the implementation.
  call.Result(ExCreateThread_entry(call.base(), call.Word(1), call.Word(2), call.Word(3), call.Word(4), call.Word(5),
                                   call.Word(6), call.Word(7)));
}
// The result is stored after the call comes back, so a termination that does not return leaves no
// result behind.
VANTOR_KERNEL_EXPORT(ExTerminateThread) { call.Result(ExTerminateThread_entry(call.Word(1))); }
// By NT convention the Nt forms name a thread by handle, hence a word, and take a pointer for the
// previous suspend count. The Ke forms take the guest thread object itself, hence a pointer.
VANTOR_KERNEL_EXPORT(NtResumeThread) { call.Result(NtResumeThread_entry(call.Word(1), call.Pointer(2))); }
VANTOR_KERNEL_EXPORT(KeResumeThread) { call.Result(KeResumeThread_entry(call.Pointer(1))); }
// Unlike NtResumeThread, this call also needs the memory base beside the handle and the count
// pointer.
VANTOR_KERNEL_EXPORT(NtSuspendThread) {
  call.Result(NtSuspendThread_entry(call.base(), call.Word(1), call.Pointer(2)));
}
VANTOR_KERNEL_EXPORT(KeSuspendThread) { call.Result(KeSuspendThread_entry(call.Pointer(1))); }
// The whole register context goes in because the call concerns the caller's own stack registers
// and not just its arguments. No result is set.
VANTOR_KERNEL_EXPORT(KeSetCurrentStackPointers) {
  KeSetCurrentStackPointers_entry(call.ctx(), call.base(), call.Word(1), call.Pointer(2), call.Word(3), call.Word(4),
                                  call.Word(5));
}
// The affinity mask goes in by value, while the third argument is a guest pointer that the
// implementation receives along with the thread object.
VANTOR_KERNEL_EXPORT(KeSetAffinityThread) {
  call.Result(KeSetAffinityThread_entry(call.Pointer(1), call.Word(2), call.Pointer(3)));
}
VANTOR_KERNEL_EXPORT(KeQueryBasePriorityThread) { call.Result(KeQueryBasePriorityThread_entry(call.Pointer(1))); }
// By NT convention the second argument is a signed increment relative to the process's base
// priority. It travels here as a plain 32-bit word.
VANTOR_KERNEL_EXPORT(KeSetBasePriorityThread) {
  call.Result(KeSetBasePriorityThread_entry(call.Pointer(1), call.Word(2)));
}
VANTOR_KERNEL_EXPORT(KeSetDisableBoostThread) {
  call.Result(KeSetDisableBoostThread_entry(call.Pointer(1), call.Word(2)));
}
// The title passes no argument. The process type is looked up from the calling processor's block,
// so the answer depends on where the call runs and not on a thread handle.
VANTOR_KERNEL_EXPORT(KeGetCurrentProcessType) {
  call.Result(KeGetCurrentProcessType_entry(call.base(), ProcessorBlock(call)));
}
// Works on the same processor block as KeGetCurrentProcessType, so the two must agree on where the
// type is kept. No result is set.
VANTOR_KERNEL_EXPORT(KeSetCurrentProcessType) {
  KeSetCurrentProcessType_entry(call.base(), ProcessorBlock(call), call.Word(1));
}
VANTOR_KERNEL_EXPORT(KeQueryPerformanceFrequency) {
  // The result has 32 bits, so the cast keeps the low half of the frequency. A value such as
  // 50000000 fits unchanged; one above 4294967295 would lose its upper bits.
  call.Result(static_cast<uint32_t>(vantor::Clock::guest_tick_frequency()));
}
// The interval is passed as a pointer because it is a 64-bit value in guest memory. In NT terms it
// counts 100 ns units and a negative value is relative, so -10000 asks for one millisecond from
// now.
VANTOR_KERNEL_EXPORT(KeDelayExecutionThread) {
  call.Result(KeDelayExecutionThread_entry(call.Word(1), call.Word(2), call.Pointer(3)));
}
VANTOR_KERNEL_EXPORT(NtYieldExecution) {
  // The yield applies to the host thread running this guest thread. It is a hint, and the result
  // is 0, the NT success status, whether or not another thread got to run.
  vantor::thread::MaybeYield();
  call.Result(0);
}
VANTOR_KERNEL_EXPORT(KeQuerySystemTime) {
  // A null pointer skips both the clock reading and the write. No result is set on either path, as
  // the time is returned through memory.
  if (const GuestPtr time = call.Pointer(1)) {
    // Guest memory is big-endian, so all eight bytes are swapped as one 64-bit value. Two separate
    // 32-bit stores would need their halves placed by hand, high word first.
    vantor::store_and_swap<uint64_t>(time.host, vantor::Clock::QueryGuestSystemTime());
  }
}

// --- TLS -----------------------------------------------------------------------------

VANTOR_KERNEL_EXPORT(KeTlsAlloc) { call.Result(KeTlsAlloc_entry(call.ctx())); }
// Allocating and freeing a slot take the register context, whereas reading and writing one need
// just the index. The index must come from KeTlsAlloc.
VANTOR_KERNEL_EXPORT(KeTlsFree) { call.Result(KeTlsFree_entry(call.ctx(), call.Word(1))); }
// The index goes through as given, with no range check at this level, and the value read comes
// back directly as the result.
VANTOR_KERNEL_EXPORT(KeTlsGetValue) { call.Result(KeTlsGetValue_entry(call.Word(1))); }
// The value is stored as an opaque 32-bit word. If it is a guest address it is not translated, so
// KeTlsGetValue can hand back the same bits.
VANTOR_KERNEL_EXPORT(KeTlsSetValue) { call.Result(KeTlsSetValue_entry(call.Word(1), call.Word(2))); }

// --- Dispatcher objects and waits ------------------------------------------------------

VANTOR_KERNEL_EXPORT(KeInitializeEvent) { KeInitializeEvent_entry(call.Pointer(1), call.Word(2), call.Word(3)); }
// The second and third words are the NT priority increment and wait flag. The result is the
// event's state before the call by the same convention, which a title may test.
VANTOR_KERNEL_EXPORT(KeSetEvent) { call.Result(KeSetEvent_entry(call.Pointer(1), call.Word(2), call.Word(3))); }
// In NT terms a pulse releases the threads waiting now and leaves the event unsignaled, so a
// thread that begins its wait later is not woken by it.
VANTOR_KERNEL_EXPORT(KePulseEvent) { call.Result(KePulseEvent_entry(call.Pointer(1), call.Word(2), call.Word(3))); }
VANTOR_KERNEL_EXPORT(KeResetEvent) { call.Result(KeResetEvent_entry(call.Pointer(1))); }
// The first pointer receives the new handle and the second names the object attributes. The words
// are the event type (in NT, 0 stays signaled until reset and 1 releases one waiter and resets
// itself) and the initial state.
VANTOR_KERNEL_EXPORT(NtCreateEvent) {
  call.Result(NtCreateEvent_entry(call.base(), call.Pointer(1), call.Pointer(2), call.Word(3), call.Word(4)));
}
// The handle-based counterpart of KeSetEvent. The previous state goes out through the pointer,
// which leaves the result free for a status.
VANTOR_KERNEL_EXPORT(NtSetEvent) { call.Result(NtSetEvent_entry(call.Word(1), call.Pointer(2))); }
VANTOR_KERNEL_EXPORT(NtPulseEvent) { call.Result(NtPulseEvent_entry(call.Word(1), call.Pointer(2))); }
// Clearing takes the handle alone and has no previous-state pointer, unlike the set and pulse
// calls.
VANTOR_KERNEL_EXPORT(NtClearEvent) { call.Result(NtClearEvent_entry(call.Word(1))); }
// The words are the initial count and the limit, in that order. The object lives in guest memory
// that the title supplies, so no handle is created and no result is set.
VANTOR_KERNEL_EXPORT(KeInitializeSemaphore) {
  KeInitializeSemaphore_entry(call.Pointer(1), call.Word(2), call.Word(3));
}
// Argument 2, the priority increment of the NT signature, is skipped and argument 3 is the number
// of counts to add. A call with increment 1 and adjustment 3 therefore adds 3. Renumbering these
// as 1 and 2 would release by the wrong amount.
VANTOR_KERNEL_EXPORT(KeReleaseSemaphore) { call.Result(KeReleaseSemaphore_entry(call.Pointer(1), call.Word(3))); }
// The pointers are the handle output and the object attributes, as in NtCreateEvent. The words are
// the initial count and the limit.
VANTOR_KERNEL_EXPORT(NtCreateSemaphore) {
  call.Result(NtCreateSemaphore_entry(call.base(), call.Pointer(1), call.Pointer(2), call.Word(3), call.Word(4)));
}
// There is no priority argument in this form, so the count to add is argument 2 and not 3 as in
// KeReleaseSemaphore. The pointer is for the previous count.
VANTOR_KERNEL_EXPORT(NtReleaseSemaphore) {
  call.Result(NtReleaseSemaphore_entry(call.Word(1), call.Word(2), call.Pointer(3)));
}
// The single word after the two pointers says whether the creating thread owns the mutant from the
// start.
VANTOR_KERNEL_EXPORT(NtCreateMutant) {
  call.Result(NtCreateMutant_entry(call.base(), call.Pointer(1), call.Pointer(2), call.Word(3)));
}
// Just the handle is forwarded. In NT a mutant has to be released by the thread that owns it, so
// the call depends on which guest thread makes it.
VANTOR_KERNEL_EXPORT(NtReleaseMutant) { call.Result(NtReleaseMutant_entry(call.Word(1))); }
VANTOR_KERNEL_EXPORT(NtCreateTimer) {
  call.Result(NtCreateTimer_entry(call.base(), call.Pointer(1), call.Pointer(2), call.Word(3)));
}
VANTOR_KERNEL_EXPORT(NtSetTimerEx) {
  // Argument 4 is left out, so from there on the parameter positions and the guest argument
  // numbers differ: the entry's fourth value is guest argument 5, its fifth is 6 and its sixth is
  // 7. Argument 2 is a pointer because the due time is a 64-bit value in guest memory.
  call.Result(NtSetTimerEx_entry(call.Word(1), call.Pointer(2), call.Word(3), call.Word(5), call.Word(6),
                                 call.Word(7)));
}
VANTOR_KERNEL_EXPORT(NtCancelTimer) { call.Result(NtCancelTimer_entry(call.Word(1), call.Pointer(2))); }
// Sets up a timer object in memory owned by the title. It works on that object directly, whereas
// the Nt timer calls work through a handle.
VANTOR_KERNEL_EXPORT(KeInitializeTimerEx) {
  KeInitializeTimerEx_entry(call.Pointer(1), call.Word(2), call.Word(3));
}
VANTOR_KERNEL_EXPORT(KeWaitForSingleObject) {
  // The timeout is passed as a pointer so that a null one can be told apart from a timeout of
  // zero. In NT terms null waits without limit, while a stored 0 tests the object and returns at
  // once.
  call.Result(KeWaitForSingleObject_entry(call.Pointer(1), call.Word(2), call.Word(3), call.Word(4),
                                          call.Pointer(5)));
}
VANTOR_KERNEL_EXPORT(NtWaitForSingleObjectEx) {
  // The object is a handle here, and no wait reason is passed, so the mode, the alertable flag and
  // the timeout each sit one argument earlier than in KeWaitForSingleObject.
  call.Result(NtWaitForSingleObjectEx_entry(call.Word(1), call.Word(2), call.Word(3), call.Pointer(4)));
}
VANTOR_KERNEL_EXPORT(KeWaitForMultipleObjects) {
  // The array holds guest addresses of objects, so the memory base goes along to translate each
  // element. The eighth argument of the NT signature, the caller's wait block array, is not
  // forwarded.
  call.Result(KeWaitForMultipleObjects_entry(call.base(), call.Word(1), call.Pointer(2), call.Word(3), call.Word(4),
                                             call.Word(5), call.Word(6), call.Pointer(7)));
}
VANTOR_KERNEL_EXPORT(NtWaitForMultipleObjectsEx) {
  // The array holds handles and not addresses, so no memory base is needed. Count and array come
  // first, then the wait type, the mode, the alertable flag and the timeout.
  call.Result(NtWaitForMultipleObjectsEx_entry(call.Word(1), call.Pointer(2), call.Word(3), call.Word(4),
                                               call.Word(5), call.Pointer(6)));
}
VANTOR_KERNEL_EXPORT(NtSignalAndWaitForSingleObjectEx) {
  // Argument 4 is not read, so the timeout is argument 5. The first handle is the one to signal
  // and the second the one to wait on; swapping them would still compile.
  call.Result(NtSignalAndWaitForSingleObjectEx_entry(call.Word(1), call.Word(2), call.Word(3), call.Pointer(5)));
}

// --- Spin locks, critical regions and IRQL ---------------------------------------------
// Among the title's most frequent calls: no allocation, no host lock and no
// object lookup on these paths.

VANTOR_KERNEL_EXPORT(KfAcquireSpinLock) {
  // Read once because both the IRQL change and the lock need the same block.
  const uint32_t processor_block = ProcessorBlock(call);
  // The IRQL goes to 2, the NT dispatch level, before the lock is taken. With the order reversed,
  // dispatch-level work could interrupt the holder on its own processor and then spin on a lock
  // that cannot be released.
  const uint8_t old_irql = ExchangeIrql(call.base(), processor_block, 2);
  AcquireSpinLock(SpinLockWord(call.base(), call.Word(1)), processor_block);
  // The title must hand this value back to KfReleaseSpinLock. From level 0 the call returns 0 and
  // leaves 2; a nested acquire returns 2.
  call.Result(old_irql);
}
VANTOR_KERNEL_EXPORT(KfReleaseSpinLock) {
  // The lock is given up while the IRQL is still raised, the mirror of the order in
  // KfAcquireSpinLock.
  ReleaseSpinLock(SpinLockWord(call.base(), call.Word(1)));
  const auto old_irql = static_cast<uint8_t>(call.Word(2));
  // Restores a level below 2 and nothing else. With nested locks the inner release carries 2 and
  // leaves the level alone, and the outer one carries 0 and stores it, so the processor stays
  // raised until the last lock is released.
  if (old_irql < 2) IrqlOf(call.base(), ProcessorBlock(call)) = old_irql;
}
// For callers already at level 2: the IRQL is neither read nor changed, and there is no old level
// to return.
VANTOR_KERNEL_EXPORT(KeAcquireSpinLockAtRaisedIrql) {
  AcquireSpinLock(SpinLockWord(call.base(), call.Word(1)), ProcessorBlock(call));
}
VANTOR_KERNEL_EXPORT(KeTryToAcquireSpinLockAtRaisedIrql) {
  // Makes one attempt and does not wait. The result is exactly 1 when the lock was taken and 0
  // when it was not, and the IRQL is the same afterwards in both cases.
  call.Result(TryAcquireSpinLock(SpinLockWord(call.base(), call.Word(1)), ProcessorBlock(call)) ? 1 : 0);
}
// Pairs with the two raised-level acquires. The IRQL stays where it is, so a title that raised it
// separately has to lower it with KfLowerIrql.
VANTOR_KERNEL_EXPORT(KeReleaseSpinLockFromRaisedIrql) { ReleaseSpinLock(SpinLockWord(call.base(), call.Word(1))); }
VANTOR_KERNEL_EXPORT(KeEnterCriticalRegion) {
  // A host thread with no guest thread object behind it has no region to enter, so the call does
  // nothing there.
  if (XThread* thread = XThread::GetCurrentThread()) thread->EnterCriticalRegion();
}
VANTOR_KERNEL_EXPORT(KeLeaveCriticalRegion) {
  // Must balance an earlier KeEnterCriticalRegion on the same thread, since the state belongs to
  // the current thread object. In NT these regions hold back normal kernel APCs.
  if (XThread* thread = XThread::GetCurrentThread()) thread->LeaveCriticalRegion();
}
// Returns the level that was in force so that the title can give it to KfLowerIrql. From level 0
// it returns 0 and leaves 2.
VANTOR_KERNEL_EXPORT(KeRaiseIrqlToDpcLevel) { call.Result(ExchangeIrql(call.base(), ProcessorBlock(call), 2)); }
// Stores the low byte of the argument directly, without the below-2 test that KfReleaseSpinLock
// makes. The argument should be the old level returned by a raise.
VANTOR_KERNEL_EXPORT(KfLowerIrql) { IrqlOf(call.base(), ProcessorBlock(call)) = static_cast<uint8_t>(call.Word(1)); }

// --- APCs and DPCs -----------------------------------------------------------------------

VANTOR_KERNEL_EXPORT(NtQueueApcThread) {
  // The thread is named by a handle word, while arguments 2 to 5 are wrapped as guest pointers.
  // The processor block goes along for the queueing itself.
  NtQueueApcThread_entry(call.base(), ProcessorBlock(call), call.Word(1), call.Pointer(2), call.Pointer(3),
                         call.Pointer(4), call.Pointer(5));
}
VANTOR_KERNEL_EXPORT(KeInitializeApc) {
  // Fills in the APC object and does not queue it, so this has to come before KeInsertQueueApc.
  // The routine addresses stay raw words because they are guest code addresses, kept for a later
  // call.
  KeInitializeApc_entry(call.Pointer(1), call.Word(2), call.Word(3), call.Word(4), call.Word(5), call.Word(6),
                        call.Word(7));
}
VANTOR_KERNEL_EXPORT(KeInsertQueueApc) {
  // Takes the APC by guest address and not as a host pointer, with the memory base to reach it.
  // The two further words are the system arguments delivered with it.
  call.Result(KeInsertQueueApc_entry(call.base(), ProcessorBlock(call), call.Word(1), call.Word(2), call.Word(3)));
}
VANTOR_KERNEL_EXPORT(KeRemoveQueueApc) {
  // Takes the same guest address that was queued, so the object must stay in place for as long as
  // it is on the queue.
  call.Result(KeRemoveQueueApc_entry(call.base(), ProcessorBlock(call), call.Word(1)));
}
// A routine with no work to do: it ignores its arguments and returns 0.
VANTOR_KERNEL_EXPORT(KiApcNormalRoutineNop) { call.Result(0); }
// Prepares the object with its routine and context, both raw guest words, before it can be given
// to KeInsertQueueDpc. No result is set.
VANTOR_KERNEL_EXPORT(KeInitializeDpc) { KeInitializeDpc_entry(call.Pointer(1), call.Word(2), call.Word(3)); }
VANTOR_KERNEL_EXPORT(KeInsertQueueDpc) {
  // The two words are supplied per insertion, unlike the context fixed by KeInitializeDpc.
  call.Result(KeInsertQueueDpc_entry(call.Pointer(1), call.Word(2), call.Word(3)));
}
VANTOR_KERNEL_EXPORT(KeRemoveQueueDpc) { call.Result(KeRemoveQueueDpc_entry(call.Pointer(1))); }

// --- Read-write locks and interlocked lists -------------------------------------------------

VANTOR_KERNEL_EXPORT(ExInitializeReadWriteLock) { ExInitializeReadWriteLock_entry(call.Pointer(1)); }
// Waits until the lock is obtained, so there is no result to check. The Try form below reports its
// outcome instead.
VANTOR_KERNEL_EXPORT(ExAcquireReadWriteLockExclusive) {
  ExAcquireReadWriteLockExclusive_entry(call.base(), ProcessorBlock(call), call.Pointer(1));
}
VANTOR_KERNEL_EXPORT(ExTryToAcquireReadWriteLockExclusive) {
  call.Result(ExTryToAcquireReadWriteLockExclusive_entry(call.base(), ProcessorBlock(call), call.Pointer(1)));
}
VANTOR_KERNEL_EXPORT(ExAcquireReadWriteLockShared) {
  ExAcquireReadWriteLockShared_entry(call.base(), ProcessorBlock(call), call.Pointer(1));
}
VANTOR_KERNEL_EXPORT(ExTryToAcquireReadWriteLockShared) {
  call.Result(ExTryToAcquireReadWriteLockShared_entry(call.base(), ProcessorBlock(call), call.Pointer(1)));
}
// One release serves both exclusive and shared holders. No mode is passed, so the lock's own
// fields have to tell which kind of hold is ending.
VANTOR_KERNEL_EXPORT(ExReleaseReadWriteLock) {
  ExReleaseReadWriteLock_entry(call.base(), ProcessorBlock(call), call.Pointer(1));
}
// Both the list head and the entry are given by the title, so both arrive as pointers. The NT
// result is the previous first entry, 0 for an empty list.
VANTOR_KERNEL_EXPORT(InterlockedPushEntrySList) {
  call.Result(InterlockedPushEntrySList_entry(call.Pointer(1), call.Pointer(2)));
}
VANTOR_KERNEL_EXPORT(InterlockedPopEntrySList) {
  // The head stores the first entry as a guest address. Reading that entry's link needs the memory
  // base, which the push does not, since it receives its entry as a pointer.
  call.Result(InterlockedPopEntrySList_entry(call.base(), call.Pointer(1)));
}
// Detaches the whole chain in one operation and returns its first entry, where repeated pops would
// let other threads take entries in between.
VANTOR_KERNEL_EXPORT(InterlockedFlushSList) { call.Result(InterlockedFlushSList_entry(call.Pointer(1))); }

// --- Stubs and the last real handler ------------------------------------------------------

VANTOR_KERNEL_STUB(KeAlertResumeThread)
VANTOR_KERNEL_STUB(KeAlertThread)
VANTOR_KERNEL_STUB(KeBoostPriorityThread)
VANTOR_KERNEL_STUB(KeCancelTimer)
VANTOR_KERNEL_STUB(KeConnectInterrupt)
VANTOR_KERNEL_STUB(KeContextFromKframes)
VANTOR_KERNEL_STUB(KeContextToKframes)
VANTOR_KERNEL_STUB(KeDisconnectInterrupt)
VANTOR_KERNEL_STUB(KeFlushCacheRange)
VANTOR_KERNEL_STUB(KeFlushCurrentEntireTb)
VANTOR_KERNEL_STUB(KeFlushEntireTb)
VANTOR_KERNEL_STUB(KeFlushMultipleTb)
VANTOR_KERNEL_STUB(KeFlushUserModeCurrentTb)
VANTOR_KERNEL_STUB(KeFlushUserModeTb)
VANTOR_KERNEL_STUB(KeInitializeDeviceQueue)
VANTOR_KERNEL_STUB(KeInitializeInterrupt)
VANTOR_KERNEL_STUB(KeInitializeMutant)
VANTOR_KERNEL_STUB(KeInitializeQueue)
VANTOR_KERNEL_STUB(KeIpiGenericCall)
VANTOR_KERNEL_STUB(KeQueryBackgroundProcessors)
VANTOR_KERNEL_STUB(KeQueryInterruptTime)
VANTOR_KERNEL_STUB(KeRegisterDriverNotification)
VANTOR_KERNEL_STUB(KeRestoreFloatingPointState)
VANTOR_KERNEL_STUB(KeRestoreVectorUnitState)
VANTOR_KERNEL_STUB(KeRetireDpcList)
VANTOR_KERNEL_STUB(KeRundownQueue)
VANTOR_KERNEL_STUB(KeSaveFloatingPointState)
VANTOR_KERNEL_STUB(KeSaveVectorUnitState)
VANTOR_KERNEL_STUB(KeSetBackgroundProcessors)
VANTOR_KERNEL_STUB(KeSetPriorityClassThread)
VANTOR_KERNEL_STUB(KeSetPriorityThread)
VANTOR_KERNEL_STUB(KeSetTimer)
VANTOR_KERNEL_STUB(KeSetTimerEx)
VANTOR_KERNEL_STUB(KeStallExecutionProcessor)
VANTOR_KERNEL_STUB(KeSweepDcacheRange)
VANTOR_KERNEL_STUB(KeSweepIcacheRange)
VANTOR_KERNEL_STUB(KeTestAlertThread)

VANTOR_KERNEL_EXPORT(KfRaiseIrql) {
  // The general form of KeRaiseIrqlToDpcLevel with the level chosen by the title, of which the low
  // byte is used. Going from 0 to 1 returns 0, the value to pass to KfLowerIrql.
  call.Result(ExchangeIrql(call.base(), ProcessorBlock(call), static_cast<uint8_t>(call.Word(1))));
}

// --- Registrar ----------------------------------------------------------------------

namespace vantor::kernel::xboxkrnl {

// The group's 119 rows: the leading stubs, the real handlers, the trailing
// stubs, then KfRaiseIrql.
void RegisterThreadingExports() {
  // A handler without a row here is not registered, and a row needs a matching definition above.
  // The count in the comment above comes from 11 leading stubs, 70 real handlers, 37 trailing
  // stubs and KfRaiseIrql, and has to be updated with the table.
  static const ExportHandlerEntry kRows[] = {
      VANTOR_EXPORT_ROW(KeInsertByKeyDeviceQueue),
      VANTOR_EXPORT_ROW(KeInsertDeviceQueue),
      VANTOR_EXPORT_ROW(KeInsertHeadQueue),
      VANTOR_EXPORT_ROW(KeInsertQueue),
      VANTOR_EXPORT_ROW(KeReleaseMutant),
      VANTOR_EXPORT_ROW(KeRemoveByKeyDeviceQueue),
      VANTOR_EXPORT_ROW(KeRemoveDeviceQueue),
      VANTOR_EXPORT_ROW(KeRemoveEntryDeviceQueue),
      VANTOR_EXPORT_ROW(KeRemoveQueue),
      VANTOR_EXPORT_ROW(KeSetEventBoostPriority),
      VANTOR_EXPORT_ROW(KiApcNormalRoutineNop_),
      VANTOR_EXPORT_ROW(ExCreateThread),
      VANTOR_EXPORT_ROW(ExTerminateThread),
      VANTOR_EXPORT_ROW(NtResumeThread),
      VANTOR_EXPORT_ROW(KeResumeThread),
      VANTOR_EXPORT_ROW(NtSuspendThread),
      VANTOR_EXPORT_ROW(KeSuspendThread),
      VANTOR_EXPORT_ROW(KeSetCurrentStackPointers),
      VANTOR_EXPORT_ROW(KeSetAffinityThread),
      VANTOR_EXPORT_ROW(KeQueryBasePriorityThread),
      VANTOR_EXPORT_ROW(KeSetBasePriorityThread),
      VANTOR_EXPORT_ROW(KeSetDisableBoostThread),
      VANTOR_EXPORT_ROW(KeGetCurrentProcessType),
      VANTOR_EXPORT_ROW(KeSetCurrentProcessType),
      VANTOR_EXPORT_ROW(KeQueryPerformanceFrequency),
      VANTOR_EXPORT_ROW(KeDelayExecutionThread),
      VANTOR_EXPORT_ROW(NtYieldExecution),
      VANTOR_EXPORT_ROW(KeQuerySystemTime),
      VANTOR_EXPORT_ROW(KeTlsAlloc),
      VANTOR_EXPORT_ROW(KeTlsFree),
      VANTOR_EXPORT_ROW(KeTlsGetValue),
      VANTOR_EXPORT_ROW(KeTlsSetValue),
      VANTOR_EXPORT_ROW(KeInitializeEvent),
      VANTOR_EXPORT_ROW(KeSetEvent),
      VANTOR_EXPORT_ROW(KePulseEvent),
      VANTOR_EXPORT_ROW(KeResetEvent),
      VANTOR_EXPORT_ROW(NtCreateEvent),
      VANTOR_EXPORT_ROW(NtSetEvent),
      VANTOR_EXPORT_ROW(NtPulseEvent),
      VANTOR_EXPORT_ROW(NtClearEvent),
      VANTOR_EXPORT_ROW(KeInitializeSemaphore),
      VANTOR_EXPORT_ROW(KeReleaseSemaphore),
      VANTOR_EXPORT_ROW(NtCreateSemaphore),
      VANTOR_EXPORT_ROW(NtReleaseSemaphore),
      VANTOR_EXPORT_ROW(NtCreateMutant),
      VANTOR_EXPORT_ROW(NtReleaseMutant),
      VANTOR_EXPORT_ROW(NtCreateTimer),
      VANTOR_EXPORT_ROW(NtSetTimerEx),
      VANTOR_EXPORT_ROW(NtCancelTimer),
      VANTOR_EXPORT_ROW(KeInitializeTimerEx),
      VANTOR_EXPORT_ROW(KeWaitForSingleObject),
      VANTOR_EXPORT_ROW(NtWaitForSingleObjectEx),
      VANTOR_EXPORT_ROW(KeWaitForMultipleObjects),
      VANTOR_EXPORT_ROW(NtWaitForMultipleObjectsEx),
      VANTOR_EXPORT_ROW(NtSignalAndWaitForSingleObjectEx),
      VANTOR_EXPORT_ROW(KfAcquireSpinLock),
      VANTOR_EXPORT_ROW(KfReleaseSpinLock),
      VANTOR_EXPORT_ROW(KeAcquireSpinLockAtRaisedIrql),
      VANTOR_EXPORT_ROW(KeTryToAcquireSpinLockAtRaisedIrql),
      VANTOR_EXPORT_ROW(KeReleaseSpinLockFromRaisedIrql),
      VANTOR_EXPORT_ROW(KeEnterCriticalRegion),
      VANTOR_EXPORT_ROW(KeLeaveCriticalRegion),
      VANTOR_EXPORT_ROW(KeRaiseIrqlToDpcLevel),
      VANTOR_EXPORT_ROW(KfLowerIrql),
      VANTOR_EXPORT_ROW(NtQueueApcThread),
      VANTOR_EXPORT_ROW(KeInitializeApc),
      VANTOR_EXPORT_ROW(KeInsertQueueApc),
      VANTOR_EXPORT_ROW(KeRemoveQueueApc),
      VANTOR_EXPORT_ROW(KiApcNormalRoutineNop),
      VANTOR_EXPORT_ROW(KeInitializeDpc),
      VANTOR_EXPORT_ROW(KeInsertQueueDpc),
      VANTOR_EXPORT_ROW(KeRemoveQueueDpc),
      VANTOR_EXPORT_ROW(ExInitializeReadWriteLock),
      VANTOR_EXPORT_ROW(ExAcquireReadWriteLockExclusive),
      VANTOR_EXPORT_ROW(ExTryToAcquireReadWriteLockExclusive),
      VANTOR_EXPORT_ROW(ExAcquireReadWriteLockShared),
      VANTOR_EXPORT_ROW(ExTryToAcquireReadWriteLockShared),
      VANTOR_EXPORT_ROW(ExReleaseReadWriteLock),
      VANTOR_EXPORT_ROW(InterlockedPushEntrySList),
      VANTOR_EXPORT_ROW(InterlockedPopEntrySList),
      VANTOR_EXPORT_ROW(InterlockedFlushSList),
      VANTOR_EXPORT_ROW(KeAlertResumeThread),
      VANTOR_EXPORT_ROW(KeAlertThread),
      VANTOR_EXPORT_ROW(KeBoostPriorityThread),
      VANTOR_EXPORT_ROW(KeCancelTimer),
      VANTOR_EXPORT_ROW(KeConnectInterrupt),
      VANTOR_EXPORT_ROW(KeContextFromKframes),
      VANTOR_EXPORT_ROW(KeContextToKframes),
      VANTOR_EXPORT_ROW(KeDisconnectInterrupt),
      VANTOR_EXPORT_ROW(KeFlushCacheRange),
      VANTOR_EXPORT_ROW(KeFlushCurrentEntireTb),
      VANTOR_EXPORT_ROW(KeFlushEntireTb),
      VANTOR_EXPORT_ROW(KeFlushMultipleTb),
      VANTOR_EXPORT_ROW(KeFlushUserModeCurrentTb),
      VANTOR_EXPORT_ROW(KeFlushUserModeTb),
      VANTOR_EXPORT_ROW(KeInitializeDeviceQueue),
      VANTOR_EXPORT_ROW(KeInitializeInterrupt),
      VANTOR_EXPORT_ROW(KeInitializeMutant),
      VANTOR_EXPORT_ROW(KeInitializeQueue),
      VANTOR_EXPORT_ROW(KeIpiGenericCall),
      VANTOR_EXPORT_ROW(KeQueryBackgroundProcessors),
      VANTOR_EXPORT_ROW(KeQueryInterruptTime),
      VANTOR_EXPORT_ROW(KeRegisterDriverNotification),
      VANTOR_EXPORT_ROW(KeRestoreFloatingPointState),
      VANTOR_EXPORT_ROW(KeRestoreVectorUnitState),
      VANTOR_EXPORT_ROW(KeRetireDpcList),
      VANTOR_EXPORT_ROW(KeRundownQueue),
      VANTOR_EXPORT_ROW(KeSaveFloatingPointState),
      VANTOR_EXPORT_ROW(KeSaveVectorUnitState),
      VANTOR_EXPORT_ROW(KeSetBackgroundProcessors),
      VANTOR_EXPORT_ROW(KeSetPriorityClassThread),
      VANTOR_EXPORT_ROW(KeSetPriorityThread),
      VANTOR_EXPORT_ROW(KeSetTimer),
      VANTOR_EXPORT_ROW(KeSetTimerEx),
      VANTOR_EXPORT_ROW(KeStallExecutionProcessor),
      VANTOR_EXPORT_ROW(KeSweepDcacheRange),
      VANTOR_EXPORT_ROW(KeSweepIcacheRange),
      VANTOR_EXPORT_ROW(KeTestAlertThread),
      VANTOR_EXPORT_ROW(KfRaiseIrql),
  };
  AppendExportHandlers(kRows);
}

namespace {
// This object's construction before main triggers the registration. C++ leaves the order of such
// objects across source files open, so the init_priority attribute of GCC and Clang fixes it and
// keeps this group between the video and module rows.
[[gnu::init_priority(VANTOR_REGISTRAR_PRIORITY_THREADING)]] ExportRegistrar threading_registrar(RegisterThreadingExports);
}  // namespace

}  // namespace vantor::kernel::xboxkrnl

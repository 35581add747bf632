// The threading exports: guest threads, TLS slots, APCs and DPCs, the
// dispatcher objects and waits, spin locks, IRQL, read-write locks and
// interlocked lists. The handlers live in xboxkrnl_threading.cpp; the
// implementations, named after the export with _entry appended, in the
// guest_*.cpp files beside it.
#pragma once

#include <cstdint>

#include <vantor/byte_order.h>
#include <vantor/ppc_context.h>
#include <vantor/system/xobject.h>
#include <vantor/thread.h>

#include "kernel/export_handler.h"

// Threads.
PPC_EXTERN_IMPORT(__imp__ExCreateThread);
PPC_EXTERN_IMPORT(__imp__ExTerminateThread);
PPC_EXTERN_IMPORT(__imp__NtResumeThread);
PPC_EXTERN_IMPORT(__imp__KeResumeThread);
PPC_EXTERN_IMPORT(__imp__NtSuspendThread);
PPC_EXTERN_IMPORT(__imp__KeSuspendThread);
PPC_EXTERN_IMPORT(__imp__KeSetCurrentStackPointers);
PPC_EXTERN_IMPORT(__imp__KeSetAffinityThread);
PPC_EXTERN_IMPORT(__imp__KeQueryBasePriorityThread);
PPC_EXTERN_IMPORT(__imp__KeSetBasePriorityThread);
PPC_EXTERN_IMPORT(__imp__KeSetDisableBoostThread);
PPC_EXTERN_IMPORT(__imp__KeGetCurrentProcessType);
PPC_EXTERN_IMPORT(__imp__KeSetCurrentProcessType);
PPC_EXTERN_IMPORT(__imp__KeQueryPerformanceFrequency);
PPC_EXTERN_IMPORT(__imp__KeDelayExecutionThread);
PPC_EXTERN_IMPORT(__imp__NtYieldExecution);
PPC_EXTERN_IMPORT(__imp__KeQuerySystemTime);
// TLS, APCs and DPCs.
PPC_EXTERN_IMPORT(__imp__KeTlsAlloc);
PPC_EXTERN_IMPORT(__imp__KeTlsFree);
PPC_EXTERN_IMPORT(__imp__KeTlsGetValue);
PPC_EXTERN_IMPORT(__imp__KeTlsSetValue);
PPC_EXTERN_IMPORT(__imp__NtQueueApcThread);
PPC_EXTERN_IMPORT(__imp__KeInitializeApc);
PPC_EXTERN_IMPORT(__imp__KeInsertQueueApc);
PPC_EXTERN_IMPORT(__imp__KeRemoveQueueApc);
PPC_EXTERN_IMPORT(__imp__KiApcNormalRoutineNop);
PPC_EXTERN_IMPORT(__imp__KeInitializeDpc);
PPC_EXTERN_IMPORT(__imp__KeInsertQueueDpc);
PPC_EXTERN_IMPORT(__imp__KeRemoveQueueDpc);
// Dispatcher objects and waits.
PPC_EXTERN_IMPORT(__imp__KeInitializeEvent);
PPC_EXTERN_IMPORT(__imp__KeSetEvent);
PPC_EXTERN_IMPORT(__imp__KePulseEvent);
PPC_EXTERN_IMPORT(__imp__KeResetEvent);
PPC_EXTERN_IMPORT(__imp__NtCreateEvent);
PPC_EXTERN_IMPORT(__imp__NtSetEvent);
PPC_EXTERN_IMPORT(__imp__NtPulseEvent);
PPC_EXTERN_IMPORT(__imp__NtClearEvent);
PPC_EXTERN_IMPORT(__imp__KeInitializeSemaphore);
PPC_EXTERN_IMPORT(__imp__KeReleaseSemaphore);
PPC_EXTERN_IMPORT(__imp__NtCreateSemaphore);
PPC_EXTERN_IMPORT(__imp__NtReleaseSemaphore);
PPC_EXTERN_IMPORT(__imp__NtCreateMutant);
PPC_EXTERN_IMPORT(__imp__NtReleaseMutant);
PPC_EXTERN_IMPORT(__imp__NtCreateTimer);
PPC_EXTERN_IMPORT(__imp__NtSetTimerEx);
PPC_EXTERN_IMPORT(__imp__NtCancelTimer);
PPC_EXTERN_IMPORT(__imp__KeInitializeTimerEx);
PPC_EXTERN_IMPORT(__imp__KeWaitForSingleObject);
PPC_EXTERN_IMPORT(__imp__NtWaitForSingleObjectEx);
PPC_EXTERN_IMPORT(__imp__KeWaitForMultipleObjects);
PPC_EXTERN_IMPORT(__imp__NtWaitForMultipleObjectsEx);
PPC_EXTERN_IMPORT(__imp__NtSignalAndWaitForSingleObjectEx);
// Spin locks, IRQL, critical regions, read-write locks and interlocked lists.
PPC_EXTERN_IMPORT(__imp__KfAcquireSpinLock);
PPC_EXTERN_IMPORT(__imp__KfReleaseSpinLock);
PPC_EXTERN_IMPORT(__imp__KeAcquireSpinLockAtRaisedIrql);
PPC_EXTERN_IMPORT(__imp__KeTryToAcquireSpinLockAtRaisedIrql);
PPC_EXTERN_IMPORT(__imp__KeReleaseSpinLockFromRaisedIrql);
PPC_EXTERN_IMPORT(__imp__KeEnterCriticalRegion);
PPC_EXTERN_IMPORT(__imp__KeLeaveCriticalRegion);
PPC_EXTERN_IMPORT(__imp__KeRaiseIrqlToDpcLevel);
PPC_EXTERN_IMPORT(__imp__KfRaiseIrql);
PPC_EXTERN_IMPORT(__imp__KfLowerIrql);
PPC_EXTERN_IMPORT(__imp__ExInitializeReadWriteLock);
PPC_EXTERN_IMPORT(__imp__ExAcquireReadWriteLockExclusive);
PPC_EXTERN_IMPORT(__imp__ExTryToAcquireReadWriteLockExclusive);
PPC_EXTERN_IMPORT(__imp__ExAcquireReadWriteLockShared);
PPC_EXTERN_IMPORT(__imp__ExTryToAcquireReadWriteLockShared);
PPC_EXTERN_IMPORT(__imp__ExReleaseReadWriteLock);
PPC_EXTERN_IMPORT(__imp__InterlockedPushEntrySList);
PPC_EXTERN_IMPORT(__imp__InterlockedPopEntrySList);
PPC_EXTERN_IMPORT(__imp__InterlockedFlushSList);

namespace vantor::kernel::xboxkrnl {

using system::X_HANDLE;
using system::X_STATUS;

inline constexpr X_STATUS kStatusSemaphoreLimitExceeded = 0xC000012Bu;
// A wait on a guest record the runtime has no object for.
inline constexpr X_STATUS kStatusNoRuntimeObject = 0x80u;

// True when the runtime setting log_noisy asks for the trace lines.
bool NoisyLogging();

// --- The calling processor ------------------------------------------------------

// The IRQL byte of the processor block whose guest address is in r13. A thread
// without a processor block (r13 of 0) keeps a level of its own.
uint8_t& IrqlOf(uint8_t* base, uint32_t processor_block);
// Sets the level and answers the one before (no check of its direction).
inline uint8_t ExchangeIrql(uint8_t* base, uint32_t processor_block, uint8_t level) {
  uint8_t& irql = IrqlOf(base, processor_block);
  const uint8_t old_level = irql;
  irql = level;
  return old_level;
}

// --- Guest spin locks -------------------------------------------------------------
// A 32-bit guest word: 0 free, else the holder's processor-block address
// (big-endian). Acquire spins with a yield between attempts, without bound;
// release stores 0. Neither checks the owner.

inline volatile uint32_t* SpinLockWord(uint8_t* base, uint32_t lock) {
  return reinterpret_cast<volatile uint32_t*>(GuestPointer(base, lock));
}
// The value a caller's lock holds: its processor-block address, or for a
// thread without one a tag of its own (odd, so never a block's address).
uint32_t HostThreadLockTag();
inline uint32_t SpinLockOwner(uint32_t processor_block) {
  return processor_block ? processor_block : HostThreadLockTag();
}
inline bool TryAcquireSpinLock(volatile uint32_t* word, uint32_t processor_block) {
  return thread::atomic_cas(0u, byte_swap(SpinLockOwner(processor_block)), word);
}
inline void AcquireSpinLock(volatile uint32_t* word, uint32_t processor_block) {
  while (!TryAcquireSpinLock(word, processor_block)) thread::MaybeYield();
}
inline void ReleaseSpinLock(volatile uint32_t* word) { thread::atomic_store_release(0u, word); }

// A guest spin lock held with the caller (processor_block) raised to level 2,
// as the APC lists and the read-write locks take theirs. Unlock, or the end of
// the scope, releases the lock first and then puts the old level back when it
// was below 2.
class RaisedSpinLock {
 public:
  RaisedSpinLock(uint8_t* base, uint32_t processor_block, volatile uint32_t* word)
      : irql_(IrqlOf(base, processor_block)), old_irql_(ExchangeIrql(base, processor_block, 2)), word_(word) {
    AcquireSpinLock(word_, processor_block);
  }
  ~RaisedSpinLock() { Unlock(); }
  RaisedSpinLock(const RaisedSpinLock&) = delete;
  RaisedSpinLock& operator=(const RaisedSpinLock&) = delete;

  void Unlock() {
    if (!locked_) return;
    locked_ = false;
    ReleaseSpinLock(word_);
    if (old_irql_ < 2) irql_ = old_irql_;
  }

 private:
  uint8_t& irql_;
  uint8_t old_irql_;
  volatile uint32_t* word_;
  bool locked_ = true;
};

// --- Threads ------------------------------------------------------------------------

// The stack size a new thread gets: rounded up to 4 KiB, at least 16 KiB;
// 0 for a request too large to round.
uint32_t GuestThreadStackSize(uint32_t requested);

X_STATUS ExCreateThread_entry(uint8_t* base, uint32_t handle_out, uint32_t stack_size, uint32_t thread_id_out,
                              uint32_t xapi_startup, uint32_t start_address, uint32_t start_context,
                              uint32_t creation_flags);
X_STATUS NtResumeThread_entry(X_HANDLE handle, GuestPtr suspend_count_out);
X_STATUS KeResumeThread_entry(GuestPtr thread);
X_STATUS NtSuspendThread_entry(uint8_t* base, X_HANDLE handle, GuestPtr suspend_count_out);
uint32_t KeSuspendThread_entry(GuestPtr thread);
X_STATUS KeSetAffinityThread_entry(GuestPtr thread, uint32_t affinity, GuestPtr previous_affinity_out);
uint32_t KeQueryBasePriorityThread_entry(GuestPtr thread);
uint32_t KeSetBasePriorityThread_entry(GuestPtr thread, uint32_t increment);
uint32_t KeSetDisableBoostThread_entry(GuestPtr thread, uint32_t disable);
uint32_t KeGetCurrentProcessType_entry(uint8_t* base, uint32_t processor_block);
void KeSetCurrentProcessType_entry(uint8_t* base, uint32_t processor_block, uint32_t process_type);
void KeSetCurrentStackPointers_entry(PPCContext& ctx, uint8_t* base, uint32_t stack_pointer, GuestPtr thread,
                                     uint32_t stack_allocation_base, uint32_t stack_base, uint32_t stack_limit);
uint32_t ExTerminateThread_entry(uint32_t exit_code);

// --- TLS, APCs and DPCs ------------------------------------------------------------------

uint32_t KeTlsAlloc_entry(PPCContext& ctx);
uint32_t KeTlsFree_entry(PPCContext& ctx, uint32_t slot);
uint32_t KeTlsGetValue_entry(uint32_t slot);
uint32_t KeTlsSetValue_entry(uint32_t slot, uint32_t value);

void KeInitializeApc_entry(GuestPtr apc, uint32_t thread, uint32_t kernel_routine, uint32_t rundown_routine,
                           uint32_t normal_routine, uint32_t processor_mode, uint32_t normal_context);
// Links the APC into its thread's list under the thread's APC lock, taken
// with the caller (processor_block) raised to level 2: 1 inserted, 0 not.
uint32_t KeInsertQueueApc_entry(uint8_t* base, uint32_t processor_block, uint32_t apc, uint32_t argument1,
                                uint32_t argument2);
uint32_t KeRemoveQueueApc_entry(uint8_t* base, uint32_t processor_block, uint32_t apc);
void NtQueueApcThread_entry(uint8_t* base, uint32_t processor_block, X_HANDLE handle, GuestPtr routine,
                            GuestPtr routine_context, GuestPtr argument1, GuestPtr argument2);
void KeInitializeDpc_entry(GuestPtr dpc, uint32_t routine, uint32_t context);
uint32_t KeInsertQueueDpc_entry(GuestPtr dpc, uint32_t argument1, uint32_t argument2);
uint32_t KeRemoveQueueDpc_entry(GuestPtr dpc);

// --- Dispatcher objects and waits --------------------------------------------------------

void KeInitializeEvent_entry(GuestPtr event, uint32_t event_type, uint32_t initial_state);
uint32_t KeSetEvent_entry(GuestPtr event, uint32_t increment, uint32_t wait);
uint32_t KePulseEvent_entry(GuestPtr event, uint32_t increment, uint32_t wait);
uint32_t KeResetEvent_entry(GuestPtr event);
void KeInitializeSemaphore_entry(GuestPtr semaphore, uint32_t count, uint32_t limit);
uint32_t KeReleaseSemaphore_entry(GuestPtr semaphore, uint32_t adjustment);
void KeInitializeTimerEx_entry(GuestPtr timer, uint32_t timer_type, uint32_t header_byte_2);

X_STATUS NtCreateEvent_entry(uint8_t* base, GuestPtr handle_out, GuestPtr attributes, uint32_t event_type,
                             uint32_t initial_state);
X_STATUS NtCreateSemaphore_entry(uint8_t* base, GuestPtr handle_out, GuestPtr attributes, uint32_t initial_count,
                                 uint32_t maximum_count);
X_STATUS NtCreateMutant_entry(uint8_t* base, GuestPtr handle_out, GuestPtr attributes, uint32_t initial_owner);
X_STATUS NtCreateTimer_entry(uint8_t* base, GuestPtr handle_out, GuestPtr attributes, uint32_t timer_type);

X_STATUS NtSetEvent_entry(X_HANDLE handle, GuestPtr state_out);
X_STATUS NtPulseEvent_entry(X_HANDLE handle, GuestPtr state_out);
X_STATUS NtClearEvent_entry(X_HANDLE handle);
X_STATUS NtReleaseSemaphore_entry(X_HANDLE handle, uint32_t release_count, GuestPtr previous_count_out);
X_STATUS NtReleaseMutant_entry(X_HANDLE handle);
X_STATUS NtSetTimerEx_entry(X_HANDLE handle, GuestPtr due_time, uint32_t routine, uint32_t routine_argument,
                            uint32_t resume, uint32_t period);
X_STATUS NtCancelTimer_entry(X_HANDLE handle, GuestPtr current_state_out);

X_STATUS KeWaitForSingleObject_entry(GuestPtr object, uint32_t wait_reason, uint32_t processor_mode,
                                     uint32_t alertable, GuestPtr timeout);
X_STATUS NtWaitForSingleObjectEx_entry(X_HANDLE handle, uint32_t wait_mode, uint32_t alertable, GuestPtr timeout);
X_STATUS KeWaitForMultipleObjects_entry(uint8_t* base, uint32_t count, GuestPtr objects, uint32_t wait_type,
                                        uint32_t wait_reason, uint32_t processor_mode, uint32_t alertable,
                                        GuestPtr timeout);
X_STATUS NtWaitForMultipleObjectsEx_entry(uint32_t count, GuestPtr handles, uint32_t wait_type, uint32_t wait_mode,
                                          uint32_t alertable, GuestPtr timeout);
X_STATUS NtSignalAndWaitForSingleObjectEx_entry(X_HANDLE signal_handle, X_HANDLE wait_handle, uint32_t alertable,
                                                GuestPtr timeout);
X_STATUS KeDelayExecutionThread_entry(uint32_t processor_mode, uint32_t alertable, GuestPtr interval);

// --- Read-write locks and interlocked lists -------------------------------------------------

void ExInitializeReadWriteLock_entry(GuestPtr lock);
void ExAcquireReadWriteLockExclusive_entry(uint8_t* base, uint32_t processor_block, GuestPtr lock);
uint32_t ExTryToAcquireReadWriteLockExclusive_entry(uint8_t* base, uint32_t processor_block, GuestPtr lock);
void ExAcquireReadWriteLockShared_entry(uint8_t* base, uint32_t processor_block, GuestPtr lock);
uint32_t ExTryToAcquireReadWriteLockShared_entry(uint8_t* base, uint32_t processor_block, GuestPtr lock);
void ExReleaseReadWriteLock_entry(uint8_t* base, uint32_t processor_block, GuestPtr lock);

uint32_t InterlockedPushEntrySList_entry(GuestPtr list_header, GuestPtr entry);
uint32_t InterlockedPopEntrySList_entry(uint8_t* base, GuestPtr list_header);
uint32_t InterlockedFlushSList_entry(GuestPtr list_header);

}  // namespace vantor::kernel::xboxkrnl

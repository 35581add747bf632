// Thread-local storage slots, the title's APC records and their per-thread
// lists, and its DPC records. The runtime hands out the slots, delivers queued
// APCs and runs queued DPCs; these fill and link the guest records in the
// format the runtime reads back.
#include <mutex>

#include <vantor/logging.h>
#include <vantor/memory.h>
#include <vantor/system/guest_records.h>
#include <vantor/system/kernel_state.h>
#include <vantor/system/object_table.h>
#include <vantor/system/xthread.h>
#include <vantor/thread.h>

#include "kernel/threading_support.h"

namespace vantor::kernel::xboxkrnl {

namespace apc = system::guest::apc;
namespace block = system::guest::thread_block;
namespace dpc = system::guest::dpc;
using system::KernelState;
using system::object_ref;
using system::XThread;

namespace {

// The guest list head of a thread's APCs of one processor mode. Any mode
// other than 0 is the second list: the block holds two heads, and an index
// beyond them would link into the fields that follow (the APC lock among
// them).
uint32_t ApcListHead(uint32_t thread_block, uint8_t processor_mode) {
  return thread_block + block::kApcListHeads + (processor_mode ? 8u : 0u);
}

// Links entry in front of next (both guest list entries).
void LinkBefore(uint8_t* base, uint32_t entry, uint32_t next) {
  const uint32_t previous = LoadGuest32(base, next + 4);
  StoreGuest32(base, entry, next);
  StoreGuest32(base, entry + 4, previous);
  StoreGuest32(base, previous, entry);
  StoreGuest32(base, next + 4, entry);
}

}  // namespace

// --- TLS ----------------------------------------------------------------------------

uint32_t KeTlsAlloc_entry(PPCContext& ctx) {
  KernelState* kernel = system::kernel_state();
  const uint32_t slot = kernel ? kernel->AllocateTLS(&ctx) : KernelState::kInvalidTlsSlot;
  if (slot != KernelState::kInvalidTlsSlot) {
    if (XThread* thread = XThread::GetCurrentThread()) thread->SetTLSValue(slot, 0);
  }
  NoisyTrace("[KeTlsAlloc] -> slot={}", slot);
  return slot;
}

uint32_t KeTlsFree_entry(PPCContext& ctx, uint32_t slot) {
  NoisyTrace("[KeTlsFree] slot={}", slot);
  KernelState* kernel = system::kernel_state();
  if (slot == KernelState::kInvalidTlsSlot || !kernel) {
    NoisyTrace("[KeTlsFree] -> 0 (invalid)");
    return 0;
  }
  kernel->FreeTLS(&ctx, slot);
  NoisyTrace("[KeTlsFree] -> 1");
  return 1;
}

uint32_t KeTlsGetValue_entry(uint32_t slot) {
  uint32_t value = 0;
  XThread* thread = XThread::GetCurrentThread();
  if (!thread || !thread->GetTLSValue(slot, &value)) return 0;
  return value;
}

uint32_t KeTlsSetValue_entry(uint32_t slot, uint32_t value) {
  NoisyTrace("[KeTlsSetValue] slot={} value={:#x}", slot, value);
  XThread* thread = XThread::GetCurrentThread();
  const bool stored = thread && thread->SetTLSValue(slot, value);
  NoisyTrace("[KeTlsSetValue] -> {}", stored ? 1 : 0);
  return stored ? 1u : 0u;
}

// --- APCs ---------------------------------------------------------------------------

void KeInitializeApc_entry(GuestPtr record, uint32_t thread, uint32_t kernel_routine, uint32_t rundown_routine,
                           uint32_t normal_routine, uint32_t processor_mode, uint32_t normal_context) {
  if (!record) return;
  record.Store32(thread, apc::kThread);
  record.Store32(kernel_routine, apc::kKernelRoutine);
  record.Store32(rundown_routine, apc::kRundownRoutine);
  record.Store32(normal_routine, apc::kNormalRoutine);
  record.host[apc::kType] = 18;
  record.host[apc::kType + 1] = 0;
  record.host[apc::kProcessorMode] = normal_routine ? static_cast<uint8_t>(processor_mode) : 0;
  record.Store32(normal_routine ? normal_context : 0, apc::kNormalContext);
  record.host[apc::kInserted] = 0;
}

uint32_t KeInsertQueueApc_entry(uint8_t* base, uint32_t processor_block, uint32_t record, uint32_t argument1,
                                uint32_t argument2) {
  if (!record) return 0;
  const uint32_t thread = LoadGuest32(base, record + apc::kThread);
  if (!thread) return 0;

  RaisedSpinLock lock(base, processor_block, SpinLockWord(base, thread + block::kApcLock));
  uint32_t inserted = 0;
  if (LoadGuest8(base, thread + block::kApcQueueable) != 0 && LoadGuest8(base, record + apc::kInserted) == 0) {
    StoreGuest32(base, record + apc::kArgument1, argument1);
    StoreGuest32(base, record + apc::kArgument2, argument2);
    const uint32_t head = ApcListHead(thread, LoadGuest8(base, record + apc::kProcessorMode));
    const uint32_t entry = record + apc::kListEntry;
    uint32_t next = head;  // the tail, unless a special APC finds a normal one to go before
    if (LoadGuest32(base, record + apc::kNormalRoutine) == 0) {
      for (uint32_t at = LoadGuest32(base, head); at != head; at = LoadGuest32(base, at)) {
        if (LoadGuest32(base, at - apc::kListEntry + apc::kNormalRoutine) != 0) {
          next = at;
          break;
        }
      }
    }
    LinkBefore(base, entry, next);
    StoreGuest8(base, record + apc::kInserted, 1);
    inserted = 1;
  }
  return inserted;
}

uint32_t KeRemoveQueueApc_entry(uint8_t* base, uint32_t processor_block, uint32_t record) {
  if (!record) return 0;
  const uint32_t thread = LoadGuest32(base, record + apc::kThread);
  if (!thread) return 0;

  RaisedSpinLock lock(base, processor_block, SpinLockWord(base, thread + block::kApcLock));
  const bool was_inserted = LoadGuest8(base, record + apc::kInserted) != 0;
  if (was_inserted) {
    StoreGuest8(base, record + apc::kInserted, 0);
    const uint32_t entry = record + apc::kListEntry;
    const uint32_t next = LoadGuest32(base, entry);
    const uint32_t previous = LoadGuest32(base, entry + 4);
    StoreGuest32(base, previous, next);
    StoreGuest32(base, next + 4, previous);
  }
  return was_inserted ? 1u : 0u;
}

void NtQueueApcThread_entry(uint8_t* base, uint32_t processor_block, X_HANDLE handle, GuestPtr routine,
                            GuestPtr routine_context, GuestPtr argument1, GuestPtr argument2) {
  object_ref<XThread> target = ObjectOfHandle<XThread>(handle);
  if (!target) {
    if (auto* log = KernelLog()) log->error("NtQueueApcThread: Incorrect thread handle! Might cause crash");
    return;
  }
  if (!routine) {
    if (auto* log = KernelLog()) log->error("NtQueueApcThread: Incorrect apc routine! Might cause crash");
    return;
  }
  memory::Memory* memory = target->memory();
  const uint32_t record = memory ? memory->SystemHeapAlloc(apc::kSize, 32, memory::kSystemHeapVirtual) : 0;
  if (!record) return;

  GuestPtr apc_record = MakeGuestPtr(base, record);
  apc_record.Store32(target->guest_object_address(), apc::kThread);
  apc_record.Store32(apc::kNoKernelRoutine, apc::kKernelRoutine);
  apc_record.Store32(0, apc::kRundownRoutine);
  apc_record.Store32(routine.guest, apc::kNormalRoutine);
  apc_record.host[apc::kType] = 18;
  apc_record.host[apc::kType + 1] = 0;
  apc_record.host[apc::kProcessorMode] = 1;
  apc_record.Store32(routine_context.guest, apc::kNormalContext);
  apc_record.host[apc::kInserted] = 0;

  if (KeInsertQueueApc_entry(base, processor_block, record, argument1.guest, argument2.guest)) {
    // An empty host callback wakes the target so that it gets to its APCs.
    target->EnqueueHostCallback([] {});
  } else {
    memory->SystemHeapFree(record);
  }
}

// --- DPCs ---------------------------------------------------------------------------

void KeInitializeDpc_entry(GuestPtr record, uint32_t routine, uint32_t context) {
  if (!record) return;
  record.Store32(19u << 16);  // 16-bit type 19, then 16 bits of 0
  record.Store32(routine, dpc::kRoutine);
  record.Store32(context, dpc::kContext);
}

uint32_t KeInsertQueueDpc_entry(GuestPtr record, uint32_t argument1, uint32_t argument2) {
  KernelState* kernel = system::kernel_state();
  if (!kernel || !record) return 0;
  const uint32_t list_entry = record.guest + dpc::kListEntry;
  std::lock_guard lock(thread::global_critical_region::mutex());
  system::NativeList* list = kernel->dpc_list();
  if (list->IsQueued(list_entry)) return 0;
  record.Store32(argument1, dpc::kArgument1);
  record.Store32(argument2, dpc::kArgument2);
  list->Insert(list_entry);
  return 1;
}

uint32_t KeRemoveQueueDpc_entry(GuestPtr record) {
  KernelState* kernel = system::kernel_state();
  if (!kernel || !record) return 0;
  std::lock_guard lock(thread::global_critical_region::mutex());
  return kernel->dpc_list()->Remove(record.guest + dpc::kListEntry) ? 1u : 0u;
}

}  // namespace vantor::kernel::xboxkrnl

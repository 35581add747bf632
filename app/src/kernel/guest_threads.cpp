// Guest threads: creation, ending, suspension, affinity, priority and boost,
// the current process type and stack bounds. The threads themselves are the
// runtime's; these turn the title's arguments into runtime calls and keep the
// guest's thread and processor blocks in step where the title reads them.
#include <atomic>
#include <string>

#include <vantor/flags.h>
#include <vantor/logging.h>
#include <vantor/system/guest_records.h>
#include <vantor/system/kernel_state.h>
#include <vantor/system/object_table.h>
#include <vantor/system/xmodule.h>
#include <vantor/system/xthread.h>

#include "kernel/threading_support.h"

namespace vantor::kernel::xboxkrnl {

namespace block = system::guest::thread_block;
namespace pcr = system::guest::pcr;
using system::KernelState;
using system::object_ref;
using system::UserModule;
using system::XThread;

namespace {

// Makes the new thread belong to the system process instead of the title's.
constexpr uint32_t kCreateSystemThread = 0x2;
// Makes ExCreateThread_entry write the guest address of the thread's block through handle_out, in
// place of a handle.
constexpr uint32_t kReturnThreadBlock = 0x80;
// 16 KiB, the floor GuestThreadStackSize applies after rounding.
constexpr uint32_t kLeastStackSize = 0x4000;

}  // namespace

bool NoisyLogging() { return FLAGS_log_noisy_storage_(); }

// Answers a reference, so the caller reads and changes the level in place. With a processor block
// it is the byte in guest memory that the title sees too. With address zero it is a byte of the
// calling host thread, starting at 0; that reference must not outlive the thread or be handed to
// another one.
uint8_t& IrqlOf(uint8_t* base, uint32_t processor_block) {
  thread_local uint8_t own_level = 0;
  if (!processor_block) return own_level;
  return *GuestPointer(base, processor_block + pcr::kIrql);
}

// A number that stays the same for the life of the calling host thread. The counter's values 0, 1,
// 2 give tags 1, 3, 5: the low bit is set, so a tag is neither zero nor equal to an even value
// such as an aligned address. Relaxed order is enough because only the uniqueness of the fetched
// number matters. The shift drops the top bit, so tags would repeat after 2^31 threads.
uint32_t HostThreadLockTag() {
  static std::atomic<uint32_t> next{0};
  thread_local const uint32_t tag = (next.fetch_add(1, std::memory_order_relaxed) << 1) | 1u;
  return tag;
}

// Rounds up to whole 4 KiB pages: 0x4001 gives 0x5000, while 0 and 0x3000 give the least size. The
// sum is made in 64 bits because 0xFFFFF001 + 0xFFF would wrap to 0 in 32 bits and pass for a tiny
// request; here it reaches 0x100000000 and is answered with 0, which means refused.
uint32_t GuestThreadStackSize(uint32_t requested) {
  const uint64_t rounded = (static_cast<uint64_t>(requested) + 0xFFFu) & ~uint64_t{0xFFF};
  if (rounded <= kLeastStackSize) return kLeastStackSize;
  return rounded > 0xFFFFFFFFu ? 0u : static_cast<uint32_t>(rounded);
}

// Works out the owning process and the stack size, creates the runtime thread, then writes the
// results. Either output may be null, and both are left untouched when creation fails.
X_STATUS ExCreateThread_entry(uint8_t* base, uint32_t handle_out, uint32_t stack_size, uint32_t thread_id_out,
                              uint32_t xapi_startup, uint32_t start_address, uint32_t start_context,
                              uint32_t creation_flags) {
  NoisyTrace("[ExCreateThread] stack={:#x} xapi_startup={:#x} start={:#x} context={:#x} flags={:#x}", stack_size,
             xapi_startup, start_address, start_context, creation_flags);
  KernelState* kernel = system::kernel_state();
  if (!kernel) return system::X_STATUS_UNSUCCESSFUL;

  uint32_t process = kernel->title_process();
  if (creation_flags & kCreateSystemThread) {
    if (auto* log = KernelLog()) log->warn("[ExCreateThread] Guest is creating a system thread!");
    process = kernel->system_process();
  }
  // Zero asks for the executable module's own stack size. This has to come before the rounding,
  // which turns zero into the least size and uses a zero result for refusal. Without a module the
  // size stays zero and becomes 0x4000.
  if (stack_size == 0) {
    if (object_ref<UserModule> module = kernel->GetExecutableModule()) stack_size = module->stack_size();
  }
  stack_size = GuestThreadStackSize(stack_size);

  // A stack too large to round up (within 4 KiB of 4 GiB) cannot be had.
  object_ref<XThread> thread;
  // Stands as the result when the size was refused and no thread is made, so the check below
  // returns before the null thread is used.
  X_STATUS status = system::X_STATUS_NO_MEMORY;
  if (stack_size) {
    thread = object_ref<XThread>(new XThread(kernel, stack_size, xapi_startup, start_address, start_context,
                                             creation_flags, true, false, process));
    status = thread->Create();
  }
  // The top two bits of a status are its severity, so anything but the success class counts as
  // failure here, informational codes included.
  if (status >= 0x40000000u) {
    if (auto* log = KernelLog()) log->error("Thread creation failed: {:08X}", status);
    return status;
  }
  if (handle_out) {
    StoreGuest32(base, handle_out,
                 (creation_flags & kReturnThreadBlock) ? thread->guest_object_address() : thread->handle());
  }
  if (thread_id_out) StoreGuest32(base, thread_id_out, thread->thread_id());
  NoisyTrace("[ExCreateThread] -> {:#x} handle={:#x} tid={}", status,
             handle_out ? LoadGuest32(base, handle_out) : 0u, thread_id_out ? LoadGuest32(base, thread_id_out) : 0u);
  return status;  // the creation reference goes; the handle keeps the thread
}

// Ends the calling thread, so there is no handle to pass. The exit code keeps its bits: 0xFFFFFFFF
// reaches the runtime as -1.
uint32_t ExTerminateThread_entry(uint32_t exit_code) {
  XThread* thread = XThread::GetCurrentThread();
  if (!thread) return system::X_STATUS_UNSUCCESSFUL;
  return thread->Exit(static_cast<int32_t>(exit_code));
}

X_STATUS NtResumeThread_entry(X_HANDLE handle, GuestPtr suspend_count_out) {
  X_STATUS status = system::X_STATUS_INVALID_HANDLE;
  uint32_t suspend_count = 0;
  if (object_ref<XThread> thread = ObjectOfHandle<XThread>(handle)) {
    Trace("[NtResumeThread] handle={:08X} thread={}", handle, thread->thread_name());
    status = thread->Resume(&suspend_count);
  } else if (auto* log = KernelLog()) {
    log->warn("[NtResumeThread] handle={:08X} NOT FOUND", handle);
  }
  // Also written for an unknown handle, where the caller reads 0.
  suspend_count_out.StoreIfSet(suspend_count);
  Trace("[NtResumeThread] -> {:#x} suspend_count={}", status, suspend_count);
  return status;
}

X_STATUS NtSuspendThread_entry(uint8_t* base, X_HANDLE handle, GuestPtr suspend_count_out) {
  X_STATUS status = system::X_STATUS_INVALID_HANDLE;
  uint32_t suspend_count = 0;
  if (object_ref<XThread> thread = ObjectOfHandle<XThread>(handle)) {
    const uint32_t thread_block = thread->guest_object_address();
    // A thread marked as ending in its guest block is not suspended, and this return leaves
    // suspend_count_out unwritten. A thread without a guest block skips the test.
    if (thread_block && LoadGuest8(base, thread_block + block::kTerminating) != 0) {
      return system::X_STATUS_THREAD_IS_TERMINATING;
    }
    Trace("[NtSuspendThread] handle={:08X} thread={}", handle, thread->thread_name());
    status = thread->Suspend(&suspend_count);
  } else if (auto* log = KernelLog()) {
    log->warn("[NtSuspendThread] handle={:08X} NOT FOUND", handle);
  }
  suspend_count_out.StoreIfSet(suspend_count);
  Trace("[NtSuspendThread] -> {:#x} suspend_count={}", status, suspend_count);
  return status;
}

// Finds the thread by its guest record rather than a handle, and reports no suspend count.
X_STATUS KeResumeThread_entry(GuestPtr thread_block) {
  object_ref<XThread> thread = ObjectOfRecord<XThread>(thread_block);
  if (!thread) {
    if (auto* log = KernelLog()) log->warn("[KeResumeThread] ptr={:08X} NOT FOUND", thread_block.guest);
    return system::X_STATUS_INVALID_HANDLE;
  }
  Trace("[KeResumeThread] ptr={:08X} thread={}", thread_block.guest, thread->thread_name());
  const X_STATUS status = thread->Resume();
  Trace("[KeResumeThread] -> {:#x}", status);
  return status;
}

uint32_t KeSuspendThread_entry(GuestPtr thread_block) {
  object_ref<XThread> thread = ObjectOfRecord<XThread>(thread_block);
  if (!thread) return 0;
  // Taken before Suspend changes it, since the caller expects the earlier count. A record without
  // a thread is also answered with 0.
  const uint32_t previous = thread->suspend_count();
  thread->Suspend();
  return previous;
}

// An empty mask is refused before the thread is looked up, and neither failure writes the previous
// affinity. That value is a one-bit mask: a thread on processor 2 gives 4, however wide the mask
// set earlier. The remainder by 32 keeps the shift within the word.
X_STATUS KeSetAffinityThread_entry(GuestPtr thread_block, uint32_t affinity, GuestPtr previous_affinity_out) {
  NoisyTrace("[KeSetAffinityThread] thread={:#x} affinity={:#x}", thread_block.guest, affinity);
  if (affinity == 0) return system::X_STATUS_INVALID_PARAMETER;
  object_ref<XThread> thread = ObjectOfRecord<XThread>(thread_block);
  if (!thread) {
    if (NoisyLogging()) {
      if (auto* log = KernelLog()) log->debug("[KeSetAffinityThread] invalid thread handle ptr={:#x}", thread_block.guest);
    }
    return system::X_STATUS_INVALID_HANDLE;
  }
  // The previous affinity is the one processor the thread runs on now.
  previous_affinity_out.StoreIfSet(1u << (thread->active_cpu() % 32u));
  // Comes after the store above, because a new mask may move the thread to another processor.
  thread->SetAffinity(affinity);
  NoisyTrace("[KeSetAffinityThread] -> 0x0");
  return system::X_STATUS_SUCCESS;
}

// The priority is signed and travels in an unsigned result: -2 is returned as 0xFFFFFFFE. A record
// without a thread gives 0.
uint32_t KeQueryBasePriorityThread_entry(GuestPtr thread_block) {
  NoisyTrace("[KeQueryBasePriorityThread] thread={:#x}", thread_block.guest);
  object_ref<XThread> thread = ObjectOfRecord<XThread>(thread_block);
  const int32_t priority = thread ? thread->QueryPriority() : 0;
  NoisyTrace("[KeQueryBasePriorityThread] -> {}", priority);
  return static_cast<uint32_t>(priority);
}

uint32_t KeSetBasePriorityThread_entry(GuestPtr thread_block, uint32_t increment) {
  NoisyTrace("[KeSetBasePriorityThread] thread={:#x} increment={}", thread_block.guest,
             static_cast<int32_t>(increment));
  object_ref<XThread> thread = ObjectOfRecord<XThread>(thread_block);
  int32_t previous = 0;
  if (thread) {
    previous = thread->QueryPriority();
    // The increment is handed over as it is, not added to the previous priority, which had to be
    // read first.
    thread->SetPriority(static_cast<int32_t>(increment));
  }
  NoisyTrace("[KeSetBasePriorityThread] -> prev_priority={}", previous);
  return static_cast<uint32_t>(previous);
}

uint32_t KeSetDisableBoostThread_entry(GuestPtr thread_block, uint32_t disable) {
  if (!thread_block) return 0;  // no thread block to change
  // The exchange is one atomic step on the guest byte, so callers racing on the same thread each
  // get the value they replaced. Only the low byte of disable is kept.
  std::atomic_ref<uint8_t> flag(thread_block.host[block::kBoostDisabled]);
  return flag.exchange(static_cast<uint8_t>(disable));
}

uint32_t KeGetCurrentProcessType_entry(uint8_t* base, uint32_t processor_block) {
  KernelState* kernel = system::kernel_state();
  // Used when the guest blocks give no answer: the type last set in the runtime, or 1 before there
  // is a kernel state.
  const uint32_t fallback = kernel ? kernel->process_type() : 1u;
  if (!processor_block) return fallback;
  // A non-zero selector makes the processor block's own type override that of the current thread.
  if (LoadGuest32(base, processor_block + pcr::kProcessSelector) != 0) {
    return LoadGuest8(base, processor_block + pcr::kProcessType);
  }
  const uint32_t thread_block = LoadGuest32(base, processor_block + pcr::kCurrentThread);
  return thread_block ? LoadGuest8(base, thread_block + block::kProcessType) : fallback;
}

void KeSetCurrentProcessType_entry(uint8_t* base, uint32_t processor_block, uint32_t process_type) {
  if (KernelState* kernel = system::kernel_state()) kernel->set_process_type(process_type);
  // The same selector test as in KeGetCurrentProcessType_entry, so the byte is written just when
  // that function would read it.
  if (processor_block && LoadGuest32(base, processor_block + pcr::kProcessSelector) != 0) {
    StoreGuest8(base, processor_block + pcr::kProcessType, static_cast<uint8_t>(process_type));
  }
}

// Moves the caller to another stack. The thread block takes all three bounds, the processor block
// named by r13 only base and limit, and either is skipped when absent. The values are stored as
// given, without checking that the pointer lies between the bounds.
void KeSetCurrentStackPointers_entry(PPCContext& ctx, uint8_t* base, uint32_t stack_pointer, GuestPtr thread,
                                     uint32_t stack_allocation_base, uint32_t stack_base, uint32_t stack_limit) {
  if (thread) {
    thread.Store32(stack_allocation_base, block::kStackAllocationBase);
    thread.Store32(stack_base, block::kStackBase);
    thread.Store32(stack_limit, block::kStackLimit);
  }
  if (const uint32_t processor_block = ctx.r13.u32) {
    StoreGuest32(base, processor_block + pcr::kStackBase, stack_base);
    StoreGuest32(base, processor_block + pcr::kStackLimit, stack_limit);
  }
  // r1 is the guest's stack pointer, so translated code runs on the new stack once this returns.
  // The 32-bit address is zero-extended into the register.
  ctx.r1.u64 = stack_pointer;
}

}  // namespace vantor::kernel::xboxkrnl

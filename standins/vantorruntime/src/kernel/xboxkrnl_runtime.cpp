// The runtime's own kernel exports: TLS, critical sections, strings, virtual
// memory, handles, bug checks, and logged stubs for the file exports.
#include <cstdlib>
#include <cstring>

#include "vantor/byte_order.h"
#include "vantor/kernel/exports.h"
#include "vantor/logging.h"
#include "vantor/memory.h"
#include "vantor/system/guest_records.h"
#include "vantor/system/kernel_state.h"
#include "vantor/system/xmodule.h"
#include "vantor/system/xthread.h"
#include "vantor/thread.h"
#include "vantor/thread_state.h"

namespace {

using namespace vantor;
using namespace vantor::system;
namespace records = vantor::system::guest;

LogCategoryId KernelCategory() {
  static const LogCategoryId id = RegisterLogCategory("krnl");
  return id;
}

// Reads integer argument n from r3 to r10, low 32 bits only, so Arg(ctx, 2) is r5. The index is
// not checked and must be 0 to 7.
uint32_t Arg(const PPCContext& ctx, int n) {
  const PPCRegister* registers[] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8, &ctx.r9, &ctx.r10};
  return registers[n]->u32;
}

// Writing through u64 also clears the upper half of r3, so no bits of the first argument survive
// in the result.
void Result(PPCContext& ctx, uint32_t value) { ctx.r3.u64 = value; }

// Turns a guest address into a host pointer. Addresses from 0xE0000000 up lie 0x1000 bytes further
// on in host memory: 0xE0000010 becomes base + 0xE0001010. Address 0 gives nullptr, which Load32
// and Store32 do not test, so their callers must rule it out first.
uint8_t* Host(uint8_t* base, uint32_t address) {
  if (!address) return nullptr;
  return base + address + (address >= 0xE0000000u ? 0x1000u : 0u);
}

uint32_t Load32(uint8_t* base, uint32_t address) { return load_and_swap<uint32_t>(Host(base, address)); }
void Store32(uint8_t* base, uint32_t address, uint32_t value) { store_and_swap<uint32_t>(Host(base, address), value); }

void Stub(const char* name) {
  // The logger is null while the category's level is off or logging is not initialized, so each
  // use tests it.
  if (auto* logger = GetLoggerRaw(KernelCategory())) {
    logger->warn("{} STUB", name);
  }
}

// Falls back to the runtime's thread state when XThread reports id 0, and gives 0 when neither
// knows the thread.
uint32_t CurrentThreadId() {
  if (const uint32_t id = XThread::GetCurrentThreadId()) return id;
  runtime::ThreadState* state = runtime::ThreadState::Get();
  return state ? state->thread_id() : 0;
}

// Guest page protection words to the heap's protection bits.
uint32_t ToHeapProtect(uint32_t protect) {
  // Starts with no access and adds bits: 0x04 gives read and write, 0x204 adds no-cache, and a
  // word with none of the tested bits, such as 0x01, stays 0.
  uint32_t result = 0;
  if (protect & (0x02 | 0x20)) result |= memory::kMemoryProtectRead;  // read-only, execute-read
  if (protect & (0x04 | 0x08 | 0x40 | 0x80)) result |= memory::kMemoryProtectRead | memory::kMemoryProtectWrite;
  if (protect & 0x200) result |= memory::kMemoryProtectNoCache;
  if (protect & 0x400) result |= memory::kMemoryProtectWriteCombine;
  return result;
}

// Write is tested first because a writable page normally carries the read bit too. The way back is
// lossy: 0x40 goes in through ToHeapProtect as read and write and comes out as 0x04, and the cache
// bits are dropped.
uint32_t ToGuestProtect(uint32_t protect) {
  if (protect & memory::kMemoryProtectWrite) return 0x04;
  if (protect & memory::kMemoryProtectRead) return 0x02;
  return 0x01;
}

// Guest critical sections: a spin-then-yield lock on the lock-count word.
bool TryEnter(uint8_t* base, uint32_t cs, uint32_t thread_id) {
  // The count is -1 when free, 0 when held once, and one higher for each nested entry. Threads
  // that wait do not raise it, so leaving has nobody to wake.
  auto* lock_count = reinterpret_cast<volatile uint32_t*>(Host(base, cs + records::critical_section::kLockCount));
  const uint32_t free_value = byte_swap(0xFFFFFFFFu);
  // Only the thread that moves the count from -1 to 0 gets here, so the owner and recursion words
  // can then be written without a further lock.
  if (thread::atomic_cas(free_value, byte_swap(0u), lock_count)) {
    Store32(base, cs + records::critical_section::kOwningThread, thread_id);
    Store32(base, cs + records::critical_section::kRecursionCount, 1);
    return true;
  }
  // The owner word is set after the lock is taken and cleared before it is given up, so finding
  // the caller's own id here means a nested entry.
  if (Load32(base, cs + records::critical_section::kOwningThread) == thread_id) {
    for (;;) {
      // The word is kept in guest byte order, so a plain host increment would change the wrong
      // byte. The loop swaps, adds and swaps back, and retries if the word changed in between.
      const uint32_t raw = *lock_count;
      if (thread::atomic_cas(raw, byte_swap(byte_swap(raw) + 1), lock_count)) break;
    }
    Store32(base, cs + records::critical_section::kRecursionCount,
            Load32(base, cs + records::critical_section::kRecursionCount) + 1);
    return true;
  }
  return false;
}

}  // namespace

PPC_FUNC_IMPL(__imp__KeTlsAlloc) {
  (void)base;
  KernelState* kernel = kernel_state();
  const uint32_t slot = kernel ? kernel->AllocateTLS(&ctx) : KernelState::kInvalidTlsSlot;
  if (slot != KernelState::kInvalidTlsSlot) {
    // Zeroes the new slot for the calling thread only; the slot's values in other threads are not
    // touched here.
    if (XThread* thread = XThread::GetCurrentThread()) thread->SetTLSValue(slot, 0);
  }
  Result(ctx, slot);
}

PPC_FUNC_IMPL(__imp__KeTlsFree) {
  (void)base;
  const uint32_t slot = Arg(ctx, 0);
  if (slot == KernelState::kInvalidTlsSlot || !kernel_state()) {
    Result(ctx, 0);
    return;
  }
  kernel_state()->FreeTLS(&ctx, slot);
  Result(ctx, 1);
}

PPC_FUNC_IMPL(__imp__KeTlsGetValue) {
  (void)base;
  uint32_t value = 0;
  if (XThread* thread = XThread::GetCurrentThread()) {
    // A failed lookup reads as 0, so the guest cannot tell it from a stored 0.
    if (!thread->GetTLSValue(Arg(ctx, 0), &value)) value = 0;
  }
  Result(ctx, value);
}

PPC_FUNC_IMPL(__imp__KeTlsSetValue) {
  (void)base;
  XThread* thread = XThread::GetCurrentThread();
  Result(ctx, thread && thread->SetTLSValue(Arg(ctx, 0), Arg(ctx, 1)) ? 1 : 0);
}

PPC_FUNC_IMPL(__imp__KeGetCurrentProcessType) {
  // r13 holds the address of the guest's processor control record. Without one the kernel state's
  // type is used. With one, a nonzero selector takes the type byte from the record itself, and
  // otherwise it comes from the current thread's block. The last fallback is 1, the title process.
  const uint32_t pcr = ctx.r13.u32;
  if (!pcr) {
    Result(ctx, kernel_state() ? kernel_state()->process_type() : 1);
    return;
  }
  if (Load32(base, pcr + records::pcr::kProcessSelector) != 0) {
    Result(ctx, *Host(base, pcr + records::pcr::kProcessType));
    return;
  }
  const uint32_t block = Load32(base, pcr + records::pcr::kCurrentThread);
  Result(ctx, block ? *Host(base, block + records::thread_block::kProcessType) : 1);
}

PPC_FUNC_IMPL(__imp__RtlInitializeCriticalSection) {
  const uint32_t cs = Arg(ctx, 0);
  if (!cs) return;
  uint8_t* record = Host(base, cs);
  std::memset(record, 0, records::critical_section::kSize);
  record[records::header::kType] = 1;  // an auto-reset event header
  // Must follow the memset: a lock count left at 0 would mean held, and the first thread to enter
  // would wait forever.
  Store32(base, cs + records::critical_section::kLockCount, 0xFFFFFFFFu);
}

PPC_FUNC_IMPL(__imp__RtlEnterCriticalSection) {
  const uint32_t cs = Arg(ctx, 0);
  if (!cs) return;
  const uint32_t thread_id = CurrentThreadId();
  // The first 64 failed tries only yield, which suits short holds; after that each try is followed
  // by a 100 microsecond sleep to spare the processor.
  for (uint32_t spins = 0; !TryEnter(base, cs, thread_id); ++spins) {
    if (spins < 64) {
      thread::MaybeYield();
    } else {
      // Called on every slow pass, so a thread stuck behind a lock still reaches the termination
      // check.
      if (XThread* thread = XThread::GetCurrentThread()) thread->CheckTitleTermination();
      thread::Sleep(std::chrono::microseconds(100));
    }
  }
}

PPC_FUNC_IMPL(__imp__RtlTryEnterCriticalSection) {
  const uint32_t cs = Arg(ctx, 0);
  // Makes a single attempt and never waits. A nested entry by the owner also returns 1 and needs
  // its own leave; a null section returns 0.
  Result(ctx, cs && TryEnter(base, cs, CurrentThreadId()) ? 1 : 0);
}

PPC_FUNC_IMPL(__imp__RtlLeaveCriticalSection) {
  const uint32_t cs = Arg(ctx, 0);
  if (!cs) return;
  const uint32_t recursion = Load32(base, cs + records::critical_section::kRecursionCount);
  // Returning here keeps an unmatched leave from pushing the lock count below -1, a value TryEnter
  // would never see as free.
  if (recursion == 0) return;  // not held
  Store32(base, cs + records::critical_section::kRecursionCount, recursion - 1);
  // The owner must be cleared before the count drops to -1. Done afterwards, it could wipe the id
  // of a thread that had just taken the lock. After two entries recursion is 2 and the count 1;
  // the first leave makes them 1 and 0, the second 0 and -1.
  if (recursion == 1) {
    Store32(base, cs + records::critical_section::kOwningThread, 0);
  }
  auto* lock_count = reinterpret_cast<volatile uint32_t*>(Host(base, cs + records::critical_section::kLockCount));
  for (;;) {
    const uint32_t raw = *lock_count;
    if (thread::atomic_cas(raw, byte_swap(byte_swap(raw) - 1), lock_count)) break;
  }
}

PPC_FUNC_IMPL(__imp__RtlInitAnsiString) {
  const uint32_t destination = Arg(ctx, 0);
  const uint32_t source = Arg(ctx, 1);
  if (!destination) return;
  uint8_t* record = Host(base, destination);
  uint16_t length = 0;
  if (source) {
    const char* text = reinterpret_cast<const char*>(Host(base, source));
    // The cap of 0xFFFE leaves room for the terminator: length + 1 is at most 0xFFFF and still
    // fits the 16-bit field.
    length = static_cast<uint16_t>(strnlen(text, 0xFFFE));
  }
  // The record holds length, maximum length and the guest pointer; the text is not copied, so it
  // must outlive the record. "abc" gives 3 and 4, and a null source gives zeros throughout.
  store_and_swap<uint16_t>(record, length);
  store_and_swap<uint16_t>(record + 2, source ? static_cast<uint16_t>(length + 1) : 0);
  store_and_swap<uint32_t>(record + 4, source);
}

PPC_FUNC_IMPL(__imp__RtlCompareMemoryUlong) {
  const uint32_t source = Arg(ctx, 0);
  const uint32_t length = Arg(ctx, 1);
  const uint32_t pattern = Arg(ctx, 2);
  // Counts matching bytes in whole words up to the first mismatch. With length 10 the words at 0
  // and 4 are compared, so the result is at most 8.
  uint32_t matched = 0;
  if (source) {
    while (matched + 4 <= length && Load32(base, source + matched) == pattern) matched += 4;
  }
  Result(ctx, matched);
}

PPC_FUNC_IMPL(__imp__RtlImageXexHeaderField) {
  (void)base;
  const uint32_t header_base = Arg(ctx, 0);
  const uint32_t key = Arg(ctx, 1);
  uint32_t value = 0;
  if (KernelState* kernel = kernel_state()) {
    for (auto& module : kernel->loaded_modules()) {
      if (!module->is_user_module()) continue;
      auto* user = static_cast<UserModule*>(module.get());
      // A header base of 0 selects the first user module in the list. The search ends at the first
      // match, even if that module lacks the field, and the result is then 0.
      if (user->xex_header_address() == header_base || !header_base) {
        if (!XSucceeded(user->GetOptHeader(static_cast<xex2_header_keys>(key), &value))) value = 0;
        break;
      }
    }
  }
  Result(ctx, value);
}

PPC_FUNC_IMPL(__imp__RtlRaiseException) {
  (void)base;
  // Only logs, then returns to the guest, which carries on after the call. The first word of the
  // record is logged as the code.
  if (auto* logger = GetLoggerRaw(KernelCategory())) {
    const uint32_t record = Arg(ctx, 0);
    logger->error("RtlRaiseException: exception record {:08X} (code {:08X}) ignored", record,
                  record ? Load32(base, record) : 0);
  }
}

PPC_FUNC_IMPL(__imp____C_specific_handler) {
  (void)base;
  Stub("__imp____C_specific_handler");
  Result(ctx, 1);  // continue the search: no handler here
}

PPC_FUNC_IMPL(__imp__NtAllocateVirtualMemory) {
  const uint32_t base_pointer = Arg(ctx, 0);
  const uint32_t size_pointer = Arg(ctx, 1);
  const uint32_t allocation_type = Arg(ctx, 2);
  const uint32_t protect = ToHeapProtect(Arg(ctx, 3));
  KernelState* kernel = kernel_state();
  if (!kernel || !base_pointer || !size_pointer) {
    Result(ctx, X_STATUS_INVALID_PARAMETER);
    return;
  }
  memory::Memory* memory = kernel->memory();
  // Base and size are both input and output: the guest's wishes are read here, and the values
  // actually used are written back on success.
  const uint32_t address = Load32(base, base_pointer);
  const uint32_t size = Load32(base, size_pointer);
  if (!size) {
    Result(ctx, X_STATUS_INVALID_PARAMETER);
    return;
  }
  constexpr uint32_t kCommit = 0x1000, kReserve = 0x2000, kTopDown = 0x100000, kLargePages = 0x20000000;
  uint32_t heap_type = 0;
  if (allocation_type & kReserve) heap_type |= memory::kMemoryAllocationReserve;
  if (allocation_type & kCommit) heap_type |= memory::kMemoryAllocationCommit;
  // A given address decides the heap by where it lies. Without one, the heap is chosen by page
  // size, 64 KB for large pages and 4 KB otherwise.
  memory::BaseHeap* heap = address ? memory->LookupHeap(address)
                                   : memory->LookupHeapByType(false, (allocation_type & kLargePages) ? 0x10000 : 0x1000);
  if (!heap || !heap_type) {
    Result(ctx, X_STATUS_INVALID_PARAMETER);
    return;
  }
  const uint32_t page = heap->page_size();
  // Rounds up to whole pages, which needs a page size that is a power of two: 0x1234 with 0x1000
  // pages becomes 0x2000.
  const uint32_t rounded = (size + page - 1) & ~(page - 1);
  uint32_t result = address;
  bool ok;
  if (address) {
    const uint32_t start = address & ~(page - 1);
    // With the reserve bit a new region is claimed at this address; commit alone backs pages of a
    // region reserved earlier.
    ok = (heap_type & memory::kMemoryAllocationReserve)
             ? heap->AllocFixed(start, rounded, page, heap_type, protect)
             : heap->Commit(start, rounded, protect);
    result = start;
  } else {
    ok = heap->Alloc(rounded, page, heap_type, protect, (allocation_type & kTopDown) != 0, &result);
  }
  if (!ok) {
    Result(ctx, X_STATUS_NO_MEMORY);
    return;
  }
  // Written only after success, so a failed call leaves the guest's two words as they were.
  Store32(base, base_pointer, result);
  Store32(base, size_pointer, rounded);
  Result(ctx, X_STATUS_SUCCESS);
}

PPC_FUNC_IMPL(__imp__NtFreeVirtualMemory) {
  const uint32_t base_pointer = Arg(ctx, 0);
  const uint32_t size_pointer = Arg(ctx, 1);
  const uint32_t free_type = Arg(ctx, 2);
  KernelState* kernel = kernel_state();
  if (!kernel || !base_pointer) {
    Result(ctx, X_STATUS_INVALID_PARAMETER);
    return;
  }
  const uint32_t address = Load32(base, base_pointer);
  memory::BaseHeap* heap = kernel->memory()->LookupHeap(address);
  if (!address || !heap) {
    Result(ctx, X_STATUS_INVALID_PARAMETER);
    return;
  }
  constexpr uint32_t kDecommit = 0x4000, kRelease = 0x8000;
  bool ok = false;
  uint32_t size = size_pointer ? Load32(base, size_pointer) : 0;
  // Release wins if both bits are set. It frees the whole allocation, so an address in its middle
  // is first traced back to the allocation base; if the query finds none, the zeroed info makes
  // the address itself the fallback.
  if (free_type & kRelease) {
    memory::HeapAllocationInfo info{};
    heap->QueryRegionInfo(address, &info);
    ok = heap->Release(info.allocation_base ? info.allocation_base : address, &size);
  } else if (free_type & kDecommit) {
    ok = heap->Decommit(address, size);
  }
  if (!ok) {
    Result(ctx, X_STATUS_UNSUCCESSFUL);
    return;
  }
  // Release receives a pointer to size and can update it; Decommit takes it by value, so the guest
  // gets its own number back.
  if (size_pointer) Store32(base, size_pointer, size);
  Result(ctx, X_STATUS_SUCCESS);
}

PPC_FUNC_IMPL(__imp__NtQueryVirtualMemory) {
  const uint32_t address = Arg(ctx, 0);
  const uint32_t info_pointer = Arg(ctx, 1);
  KernelState* kernel = kernel_state();
  memory::BaseHeap* heap = kernel ? kernel->memory()->LookupHeap(address) : nullptr;
  memory::HeapAllocationInfo info{};
  if (!heap || !info_pointer || !heap->QueryRegionInfo(address, &info)) {
    Result(ctx, X_STATUS_INVALID_PARAMETER);
    return;
  }
  uint32_t state = 0x10000;  // free
  // Committed is tested first, so a region with both state bits set reports 0x1000 and not 0x2000.
  if (info.state & memory::kMemoryStateCommitted) {
    state = 0x1000;
  } else if (info.state & memory::kMemoryStateReserved) {
    state = 0x2000;
  }
  // The guest reads these seven words by offset, so their order is fixed; state, for example, lies
  // at byte 16.
  const uint32_t words[] = {info.base_address, info.allocation_base, ToGuestProtect(info.allocation_protect),
                            info.region_size, state, ToGuestProtect(info.protect), 0x20000 /* private */};
  for (size_t i = 0; i < std::size(words); ++i) Store32(base, info_pointer + static_cast<uint32_t>(i) * 4, words[i]);
  Result(ctx, X_STATUS_SUCCESS);
}

PPC_FUNC_IMPL(__imp__MmFreePhysicalMemory) {
  (void)base;
  // The address is the second argument, in r4; the first is not used. An address inside an
  // allocation frees all of it, and an unknown one is ignored, as the call reports no status.
  const uint32_t address = Arg(ctx, 1);
  KernelState* kernel = kernel_state();
  memory::BaseHeap* heap = kernel && address ? kernel->memory()->LookupHeap(address) : nullptr;
  if (!heap) return;
  memory::HeapAllocationInfo info{};
  if (heap->QueryRegionInfo(address, &info) && info.allocation_base) {
    heap->Release(info.allocation_base);
  }
}

PPC_FUNC_IMPL(__imp__NtClose) {
  (void)base;
  KernelState* kernel = kernel_state();
  Result(ctx, kernel ? kernel->object_table()->ReleaseHandle(Arg(ctx, 0)) : X_STATUS_INVALID_HANDLE);
}

PPC_FUNC_IMPL(__imp__NtDuplicateObject) {
  const uint32_t handle = Arg(ctx, 0);
  const uint32_t out_pointer = Arg(ctx, 1);
  const uint32_t options = Arg(ctx, 2);
  KernelState* kernel = kernel_state();
  object_ref<XObject> object = kernel ? kernel->object_table()->LookupObject(handle) : object_ref<XObject>();
  if (!object) {
    Result(ctx, X_STATUS_INVALID_HANDLE);
    return;
  }
  // No new handle value is made: the guest gets the object's existing handle with one more
  // reference, so source and duplicate are the same number and each needs its own close.
  object->RetainHandle();
  if (out_pointer) Store32(base, out_pointer, object->handle());
  // Releasing after the retain keeps the handle alive throughout: a count of 1 goes to 2 and back
  // to 1. The other order could drop it to 0 and destroy the handle just returned.
  if (options & 1) {  // close the source
    object->ReleaseHandle();
  }
  Result(ctx, X_STATUS_SUCCESS);
}

namespace {

// Logs the code, for the extended form also its four parameters, and the link register, which
// shows where the guest made the call.
[[noreturn]] void BugCheck(const PPCContext& ctx, bool extended) {
  if (auto* logger = GetLoggerRaw(KernelCategory())) {
    if (extended) {
      logger->critical("[FATAL] KeBugCheckEx {:08X} ({:08X}, {:08X}, {:08X}, {:08X}) from {:08X}", Arg(ctx, 0),
                       Arg(ctx, 1), Arg(ctx, 2), Arg(ctx, 3), Arg(ctx, 4), static_cast<uint32_t>(ctx.lr));
    } else {
      logger->critical("[FATAL] KeBugCheck {:08X} from {:08X}", Arg(ctx, 0), static_cast<uint32_t>(ctx.lr));
    }
  }
  // abort runs no destructors or exit handlers, so the sinks are flushed here to get the fatal
  // line to disk.
  FlushLogging();
  std::abort();
}

}  // namespace

PPC_FUNC_IMPL(__imp__KeBugCheck) {
  (void)base;
  BugCheck(ctx, false);
}

PPC_FUNC_IMPL(__imp__KeBugCheckEx) {
  (void)base;
  BugCheck(ctx, true);
}

// Each use defines one export that logs its own name and returns a failure status. Output pointers
// are left untouched, so the guest must go by the status.
#define VANTOR_FILE_STUB(name)              \
  PPC_FUNC_IMPL(__imp__##name) {            \
    (void)base;                             \
    Stub("__imp__" #name);                  \
    Result(ctx, X_STATUS_NOT_IMPLEMENTED);  \
  }

VANTOR_FILE_STUB(NtCreateFile)
VANTOR_FILE_STUB(NtOpenFile)
VANTOR_FILE_STUB(NtReadFile)
VANTOR_FILE_STUB(NtReadFileScatter)
VANTOR_FILE_STUB(NtSetInformationFile)
VANTOR_FILE_STUB(NtQueryInformationFile)
VANTOR_FILE_STUB(NtQueryVolumeInformationFile)
VANTOR_FILE_STUB(NtQueryDirectoryFile)

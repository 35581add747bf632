// Offsets of the kernel records the runtime keeps in guest memory, where the
// title and the kernel overrides read them directly. All fields big-endian.
#pragma once

#include <cstdint>

namespace vantor::system::guest {

// Processor control region: one per guest thread, its address in r13.
namespace pcr {
inline constexpr uint32_t kTlsArray = 0x000;       // guest address of the thread's TLS values
inline constexpr uint32_t kProcessType = 0x00C;    // byte, used while kProcessSelector != 0
inline constexpr uint32_t kCurrentCpu = 0x010;     // byte: processor number the thread runs on
inline constexpr uint32_t kIrql = 0x018;           // byte
inline constexpr uint32_t kStackBase = 0x070;
inline constexpr uint32_t kStackLimit = 0x074;
inline constexpr uint32_t kCurrentThread = 0x100;  // guest address of the thread block
inline constexpr uint32_t kProcessSelector = 0x150;
inline constexpr uint32_t kSize = 0x400;
}  // namespace pcr

// Thread block (the guest's kernel thread record).
namespace thread_block {
inline constexpr uint32_t kHeaderType = 0x000;  // byte: dispatcher type 6
inline constexpr uint32_t kSignalState = 0x004;
inline constexpr uint32_t kStackBase = 0x05C;
inline constexpr uint32_t kStackLimit = 0x060;
inline constexpr uint32_t kProcessType = 0x073;  // byte
inline constexpr uint32_t kApcListHeads = 0x074;  // two list heads (forward, backward), mode 0 and 1
inline constexpr uint32_t kApcQueueable = 0x08B;  // byte
inline constexpr uint32_t kApcLock = 0x08C;
inline constexpr uint32_t kBoostDisabled = 0x0BB;  // byte
inline constexpr uint32_t kTerminating = 0x0BE;    // byte
inline constexpr uint32_t kStackAllocationBase = 0x0D0;
inline constexpr uint32_t kThreadId = 0x14C;
inline constexpr uint32_t kStartAddress = 0x150;
inline constexpr uint32_t kLastError = 0x160;
inline constexpr uint32_t kProcess = 0x164;  // guest address of the process record
inline constexpr uint32_t kSize = 0x200;
inline constexpr uint8_t kDispatcherType = 6;
}  // namespace thread_block

// APC record (40 bytes).
namespace apc {
inline constexpr uint32_t kType = 0x00;  // byte 18
inline constexpr uint32_t kProcessorMode = 0x02;
inline constexpr uint32_t kInserted = 0x03;
inline constexpr uint32_t kThread = 0x04;
inline constexpr uint32_t kListEntry = 0x08;
inline constexpr uint32_t kKernelRoutine = 0x10;
inline constexpr uint32_t kRundownRoutine = 0x14;
inline constexpr uint32_t kNormalRoutine = 0x18;
inline constexpr uint32_t kNormalContext = 0x1C;
inline constexpr uint32_t kArgument1 = 0x20;
inline constexpr uint32_t kArgument2 = 0x24;
inline constexpr uint32_t kSize = 0x28;
// Kernel routine of APCs the kernel queued itself (no guest kernel routine).
inline constexpr uint32_t kNoKernelRoutine = 0xF00DFF00u;
}  // namespace apc

// DPC record.
namespace dpc {
inline constexpr uint32_t kListEntry = 0x04;
inline constexpr uint32_t kRoutine = 0x0C;
inline constexpr uint32_t kContext = 0x10;
inline constexpr uint32_t kArgument1 = 0x14;
inline constexpr uint32_t kArgument2 = 0x18;
}  // namespace dpc

// Dispatcher header shared by every in-place object.
namespace header {
inline constexpr uint32_t kType = 0x00;
inline constexpr uint32_t kSignalState = 0x04;
inline constexpr uint32_t kSemaphoreLimit = 0x10;
}  // namespace header

// The block of process records.
namespace process {
inline constexpr uint32_t kTitleProcess = 0x188;
inline constexpr uint32_t kSystemProcess = 0x1E8;
inline constexpr uint32_t kProcessTypeOffset = 0x18;  // byte inside a process record
inline constexpr uint32_t kBlockSize = 0x300;
}  // namespace process

// Module loader record.
namespace loader {
inline constexpr uint32_t kImageBase = 0x18;
inline constexpr uint32_t kEntryPoint = 0x1C;
inline constexpr uint32_t kImageSize = 0x20;
inline constexpr uint32_t kLoadCount = 0x40;  // 16-bit
inline constexpr uint32_t kFlags = 0x44;
inline constexpr uint32_t kSize = 0x80;
}  // namespace loader

// Guest critical section (the runtime's Rtl exports).
namespace critical_section {
inline constexpr uint32_t kLockCount = 0x10;  // -1 free
inline constexpr uint32_t kRecursionCount = 0x14;
inline constexpr uint32_t kOwningThread = 0x18;  // guest thread id of the owner, 0 free
inline constexpr uint32_t kSize = 0x1C;
}  // namespace critical_section

}  // namespace vantor::system::guest

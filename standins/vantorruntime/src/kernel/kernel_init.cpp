/*
 * Prepares kernel state for a title and keeps one guest heap block for the C runtime.
 * InitializeKernel sets the process type and takes the executable's TLS slots; InitHeap allocates
 * the block and publishes its base and size through two atomics, which HeapBase and HeapSize read
 * as 0 until then.
 */
#include "vantor/kernel/kernel_init.h"

#include <atomic>

#include "vantor/memory.h"
#include "vantor/system/kernel_state.h"
#include "vantor/system/xmodule.h"

namespace vantor::kernel {

void InitializeKernel(Runtime*, system::KernelState* kernel_state) {
  if (!kernel_state) return;
  kernel_state->set_process_type(1);  // the title process
  // The executable's own TLS slots come first, so its static TLS indices are free.
  if (auto module = kernel_state->GetExecutableModule(); module && module->xex_module()) {
    static std::atomic<bool> reserved{false};
    // The exchange lets this reservation run once per process, however often InitializeKernel is
    // called.
    if (!reserved.exchange(true)) {
      for (uint32_t i = 0; i < module->xex_module()->tls_slot_count() && i < system::KernelState::kTlsSlotCount; ++i) {
        kernel_state->AllocateTLS();
      }
    }
  }
}

}  // namespace vantor::kernel

namespace vantor::kernel::crt {

namespace {
std::atomic<uint32_t> heap_base{0};
std::atomic<uint32_t> heap_size{0};
}  // namespace

bool InitHeap(int32_t size_mb, memory::Memory* memory) {
  if (size_mb <= 0 || size_mb > 1024 || !memory) return false;
  if (heap_base.load()) return true;
  memory::BaseHeap* heap = memory->LookupHeapByType(false, 0x10000);
  // The 1024 MB limit keeps this product in 32 bits: 1024 * 0x100000 is 0x40000000.
  const uint32_t size = static_cast<uint32_t>(size_mb) * 0x100000u;
  uint32_t address = 0;
  if (!heap || !heap->Alloc(size, 0x10000, memory::kMemoryAllocationReserve | memory::kMemoryAllocationCommit,
                            memory::kMemoryProtectRead | memory::kMemoryProtectWrite, false, &address)) {
    return false;
  }
  heap_size.store(size);
  heap_base.store(address);
  return true;
}

uint32_t HeapBase() { return heap_base.load(); }
uint32_t HeapSize() { return heap_size.load(); }

}  // namespace vantor::kernel::crt

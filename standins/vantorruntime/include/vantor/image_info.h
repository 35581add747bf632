// The record describing one recompiled module to the runtime.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vantor/ppc_context.h"

namespace vantor::system {
class KernelState;
}

namespace vantor {

// 48 bytes: the module's guest ranges, its function table (guest address and host
// function pairs in ascending order, ended by a zero pair), the guest C-runtime
// heap flag, the module-registration callback (only the executable has one) and
// eight flag bytes.
struct PPCImageInfo {
  uint32_t code_base;
  uint32_t code_size;
  uint32_t image_base;
  uint32_t image_size;
  const PPCFuncMapping* func_mappings;
  uint8_t vantorcrt_heap;
  uint8_t reserved[7];
  void (*register_modules)(system::KernelState* kernel_state);
  uint8_t flags[8];

  // Guest address of the indirect-call table: one 8-byte host function per
  // 4-byte guest slot, right after the image, covering code_size + 0x10000.
  uint32_t indirect_table_address() const { return image_base + image_size; }
  uint32_t indirect_table_span() const { return code_size + 0x10000u; }
};
static_assert(sizeof(PPCImageInfo) == 48);
static_assert(offsetof(PPCImageInfo, func_mappings) == 16);
static_assert(offsetof(PPCImageInfo, vantorcrt_heap) == 24);
static_assert(offsetof(PPCImageInfo, register_modules) == 32);
static_assert(offsetof(PPCImageInfo, flags) == 40);

}  // namespace vantor

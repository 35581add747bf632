// Big-endian access to guest records through the host address rule.
#pragma once

#include <cstdint>

#include "vantor/byte_order.h"
#include "vantor/memory.h"

namespace vantor::system::detail {

// Guest memory keeps multi-byte values big-endian, so the 16-bit and 32-bit helpers swap on each
// access; on a little-endian host a plain read of the bytes 00 00 00 05 would give 0x05000000
// instead of 5. The address is not checked here.
inline uint32_t LoadGuest32(memory::Memory* memory, uint32_t address) {
  return load_and_swap<uint32_t>(memory->TranslateVirtual(address));
}
inline void StoreGuest32(memory::Memory* memory, uint32_t address, uint32_t value) {
  store_and_swap<uint32_t>(memory->TranslateVirtual(address), value);
}
inline uint16_t LoadGuest16(memory::Memory* memory, uint32_t address) {
  return load_and_swap<uint16_t>(memory->TranslateVirtual(address));
}
inline void StoreGuest16(memory::Memory* memory, uint32_t address, uint16_t value) {
  store_and_swap<uint16_t>(memory->TranslateVirtual(address), value);
}
// A single byte has no byte order, so no swap is needed.
inline uint8_t LoadGuest8(memory::Memory* memory, uint32_t address) {
  return *memory->TranslateVirtual(address);
}
inline void StoreGuest8(memory::Memory* memory, uint32_t address, uint8_t value) {
  *memory->TranslateVirtual(address) = value;
}

}  // namespace vantor::system::detail

// Guest memory access of the kernel exports: a guest address to its host
// address (plus 4096 at 0xE0000000 and above), big-endian loads and stores.
#pragma once

#include <cstdint>

#include <vantor/byte_order.h>

namespace vantor::kernel::xboxkrnl {

inline uint8_t* GuestPointer(uint8_t* base, uint32_t address) {
  return base + address + (address >= 0xE0000000u ? 0x1000u : 0u);
}
inline uint8_t LoadGuest8(uint8_t* base, uint32_t address) { return *GuestPointer(base, address); }
inline void StoreGuest8(uint8_t* base, uint32_t address, uint8_t value) { *GuestPointer(base, address) = value; }
inline uint16_t LoadGuest16(uint8_t* base, uint32_t address) {
  return load_and_swap<uint16_t>(GuestPointer(base, address));
}
inline uint32_t LoadGuest32(uint8_t* base, uint32_t address) {
  return load_and_swap<uint32_t>(GuestPointer(base, address));
}
inline uint64_t LoadGuest64(uint8_t* base, uint32_t address) {
  return load_and_swap<uint64_t>(GuestPointer(base, address));
}
inline void StoreGuest32(uint8_t* base, uint32_t address, uint32_t value) {
  store_and_swap<uint32_t>(GuestPointer(base, address), value);
}
inline void StoreGuest64(uint8_t* base, uint32_t address, uint64_t value) {
  store_and_swap<uint64_t>(GuestPointer(base, address), value);
}

}  // namespace vantor::kernel::xboxkrnl

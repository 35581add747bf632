#pragma once
// A small guest memory for the diagnostics tests: guest address = offset, read
// only within the buffer.

#include <cstdint>
#include <cstring>
#include <vector>

#include <vantor/byte_order.h>

namespace gpu::testing {

inline std::vector<std::uint8_t>& GuestBuffer() {
  static std::vector<std::uint8_t> guest(0x10000, 0);
  return guest;
}

inline bool ReadGuestBuffer(std::uint8_t*, std::uint32_t address, void* destination, std::uint32_t size) {
  const std::vector<std::uint8_t>& guest = GuestBuffer();
  if (std::uint64_t{address} + size > guest.size()) return false;
  std::memcpy(destination, guest.data() + address, size);
  return true;
}

inline void StoreGuestWord(std::uint32_t address, std::uint32_t value) {
  vantor::store_and_swap<std::uint32_t>(GuestBuffer().data() + address, value);
}

}  // namespace gpu::testing

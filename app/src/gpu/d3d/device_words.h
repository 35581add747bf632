#pragma once
// Big-endian words and bytes of the title's device record, at offsets from its
// guest address, in the translated code's own shape (through base).

#include <cstdint>

#include "vantor/byte_order.h"

namespace gpu {

class DeviceWords {
 public:
  DeviceWords(std::uint8_t* base, std::uint32_t device) : base_(base), device_(device) {}
  std::uint32_t Load(std::uint32_t offset) const { return vantor::load_and_swap<std::uint32_t>(At(offset)); }
  void Store(std::uint32_t offset, std::uint32_t value) { vantor::store_and_swap<std::uint32_t>(At(offset), value); }
  std::uint8_t Byte(std::uint32_t offset) const { return *At(offset); }
  void SetByte(std::uint32_t offset, std::uint8_t value) { *At(offset) = value; }
  std::uint32_t device() const { return device_; }

 private:
  std::uint8_t* At(std::uint32_t offset) const { return base_ + device_ + offset; }
  std::uint8_t* base_;
  std::uint32_t device_;
};

// The command window of the device record: closed while the write cursor
// reads 0x80000000 and the limit 0.
inline constexpr std::uint32_t kWriteCursor = 0x30;
inline constexpr std::uint32_t kWindowEnd = 0x34;
inline constexpr std::uint32_t kWindowLimit = 0x38;
inline constexpr std::uint32_t kCursorClosed = 0x80000000u;
inline constexpr std::uint32_t kPredicateByte = 0x2ABC;
inline constexpr std::uint32_t kFlagsByte = 0x2ABD;
inline constexpr std::uint32_t kKickCounter = 0x2A9C;
inline constexpr std::uint32_t kConsumedEnd = 0x3474;

// Window geometry on the discard area.
inline constexpr std::uint32_t kWindowSpan = 0xFF00;
inline constexpr std::uint32_t kWindowLimitSpan = 0xC000;
inline constexpr std::uint32_t kWindowMostConsumed = 0xC100;

}  // namespace gpu

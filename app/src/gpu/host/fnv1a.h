#pragma once
// FNV-1a 64, one byte at a time: the identity keys of guest shaders, the
// vertex-element and layout-key hashes.

#include <cstddef>
#include <cstdint>

namespace gpu {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// Continues `state` over `size` bytes.
inline std::uint64_t Fnv1a64(std::uint64_t state, const void* bytes, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < size; ++i) state = (state ^ p[i]) * kFnvPrime;
  return state;
}

// Continues `state` over the little-endian bytes of `value`.
inline std::uint64_t Fnv1a64Word(std::uint64_t state, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) state = (state ^ ((value >> (8 * i)) & 0xFF)) * kFnvPrime;
  return state;
}
inline std::uint64_t Fnv1a64Long(std::uint64_t state, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) state = (state ^ ((value >> (8 * i)) & 0xFF)) * kFnvPrime;
  return state;
}

}  // namespace gpu

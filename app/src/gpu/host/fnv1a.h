#pragma once
// FNV-1a 64, one byte at a time: the identity keys of guest shaders, the
// vertex-element and layout-key hashes.

#include <cstddef>
#include <cstdint>

namespace gpu {

inline constexpr std::uint64_t kFnv1aBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnv1aPrime = 0x100000001b3ull;

// Continues `state` over `size` bytes.
inline std::uint64_t Fnv1a64(std::uint64_t state, const void* bytes, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t i = 0; i < size; ++i) state = (state ^ p[i]) * kFnv1aPrime;
  return state;
}

// Continues `state` over the four little-endian bytes of `value`.
inline std::uint64_t Fnv1a64Word(std::uint64_t state, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) state = (state ^ ((value >> (8 * i)) & 0xFF)) * kFnv1aPrime;
  return state;
}

}  // namespace gpu

// Unsigned 32-bit little-endian fields of the clip archive and its DDS file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quenmark::menu::game_logo {

inline uint32_t Le32(std::span<const uint8_t> data, size_t offset) {
  return uint32_t{data[offset]} | (uint32_t{data[offset + 1]} << 8) | (uint32_t{data[offset + 2]} << 16) |
         (uint32_t{data[offset + 3]} << 24);
}

}  // namespace quenmark::menu::game_logo

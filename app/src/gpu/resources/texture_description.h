#pragma once
// Size, mip chain and per-level placement of a texture, from its fetch constant
// (addresses already physical).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace gpu {

struct TextureLevel {
  std::uint32_t guest_address = 0;  // physical
  std::uint32_t row_pitch = 0;      // bytes
  std::uint32_t x_offset = 0;       // blocks, inside the packed mip tail
  std::uint32_t y_offset = 0;
  std::uint32_t size = 0;          // bytes
  std::uint32_t slice_stride = 0;  // bytes between faces
};

struct TextureDescription {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t faces = 1;
  std::uint32_t mip_min = 0;
  std::uint32_t mip_max = 0;
  bool has_base = false;
  std::vector<TextureLevel> levels;  // mip max + 1, level 0 first
};

bool GetTextureDescription(const std::array<std::uint32_t, 6>& fetch, TextureDescription& out,
                           std::string& reason);

}  // namespace gpu

#pragma once
// The guest layout of a texture described by a fetch constant: sizes, pages,
// per-level pitches and sizes, mip offsets and the packed mip tail. The rule is
// the stand-in's own (see the README); callers only rely on the shapes.

#include <array>
#include <cstdint>

namespace vantor::graphics::texture_util {

// Sizes and pages of a fetch constant (six words in host order).
struct FetchSubresources {
  std::uint32_t width_minus_1 = 0;
  std::uint32_t height_minus_1 = 0;
  std::uint32_t depth_minus_1 = 0;
  std::uint32_t base_page = 0;  // 4 KiB pages
  std::uint32_t mip_page = 0;
  std::uint32_t mip_min_level = 0;
  std::uint32_t mip_max_level = 0;
};

struct LevelLayout {
  std::uint32_t width = 0;  // texels
  std::uint32_t height = 0;
  std::uint32_t row_pitch_bytes = 0;
  std::uint32_t rows = 0;  // block rows, rounded up to 32 when tiled
  std::uint32_t level_data_bytes = 0;
  std::uint32_t array_slice_stride_bytes = 0;
};

inline constexpr std::uint32_t kMaxMipLevels = 14;

struct GuestTextureLayout {
  LevelLayout base;
  // mips[i] and mip_offsets[i] describe level i (index 0 unused).
  std::array<LevelLayout, kMaxMipLevels + 1> mips{};
  std::array<std::uint32_t, kMaxMipLevels + 1> mip_offsets{};  // from the mip base
  std::uint32_t packed_level = kMaxMipLevels + 1;              // none while above mip max
};

struct PackedOffset {
  std::uint32_t x = 0;  // blocks
  std::uint32_t y = 0;
  std::uint32_t z = 0;
};

FetchSubresources GetSubresourcesFromFetchConstant(const std::array<std::uint32_t, 6>& fetch);

// dimension: 0 1D, 1 2D, 2 3D, 3 cube; pitch in 32-texel units, 0 for a row as wide as the texture. mip_max is
// capped at kMaxMipLevels.
GuestTextureLayout GetGuestTextureLayout(std::uint32_t dimension, std::uint32_t pitch, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t depth, bool tiled,
                                         std::uint32_t format, bool packed_mips, bool has_base,
                                         std::uint32_t mip_max);

PackedOffset GetPackedMipOffset(std::uint32_t width, std::uint32_t height, std::uint32_t depth,
                                std::uint32_t format, std::uint32_t level);

// Texels per block edge and bytes per block of a texture format; 0 bytes for a
// format the utilities do not know.
std::uint32_t BlockEdge(std::uint32_t format);
std::uint32_t BlockBytes(std::uint32_t format);

}  // namespace vantor::graphics::texture_util

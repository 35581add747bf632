/*
 * Computes how a texture's levels lie in guest memory. The fetch constant's words are unpacked
 * into extents, page numbers and mip limits, and the layout function works out pitch, rows, size
 * and offset for the base level and each mip. Both the layout and the packed offsets depend on one
 * rule for where the packed tail starts, so they must keep using the same helper. Everything is a
 * pure function of its arguments and a constant table.
 */
#include "vantor/graphics/texture_util.h"

#include <algorithm>

namespace vantor::graphics::texture_util {
namespace {

// `edge` is the side of a block in texels, 1 where each texel stands alone, and `bytes` is the
// size of one whole block.
struct BlockShape {
  std::uint8_t format;
  std::uint8_t edge;
  std::uint8_t bytes;
};

constexpr BlockShape kShapes[] = {
    {2, 1, 1},  {4, 1, 2},  {6, 1, 4},  {18, 4, 8},  {20, 4, 16}, {22, 1, 4}, {23, 1, 4},
    {32, 1, 8}, {36, 1, 4}, {37, 1, 8}, {38, 1, 16}, {49, 4, 16}, {60, 4, 8},
};

// Null for a format outside the table. BlockEdge then falls back to 1 and BlockBytes to 0, so such
// a layout has zero pitch and size.
const BlockShape* ShapeOf(std::uint32_t format) {
  for (const BlockShape& shape : kShapes) {
    if (shape.format == format) return &shape;
  }
  return nullptr;
}

// The step must not be 0. RoundUp(33, 32) is 64, and a multiple stays as it is.
constexpr std::uint32_t RoundUp(std::uint32_t value, std::uint32_t step) {
  return (value + step - 1) / step * step;
}

std::uint32_t LevelExtent(std::uint32_t size, std::uint32_t level) {
  return std::max<std::uint32_t>(1, size >> level);
}

// The first mip level whose width and height are both at most 16, or none.
std::uint32_t PackedLevel(std::uint32_t width, std::uint32_t height, bool packed_mips) {
  // One past the last level stands for "no packed tail", so that comparisons with real levels need
  // no special case.
  if (!packed_mips) return kMaxMipLevels + 1;
  // Starts at 1: the base level is never packed, however small it is.
  for (std::uint32_t level = 1; level <= kMaxMipLevels; ++level) {
    if (LevelExtent(width, level) <= 16 && LevelExtent(height, level) <= 16) return level;
  }
  return kMaxMipLevels + 1;
}

LevelLayout Level(std::uint32_t texel_pitch, std::uint32_t width, std::uint32_t height, bool tiled,
                  std::uint32_t format) {
  LevelLayout level;
  level.width = width;
  level.height = height;
  const std::uint32_t edge = BlockEdge(format);
  // For 4x4 blocks of 8 bytes, a pitch of 128 texels gives 32 blocks or 256 bytes. A height of 100
  // gives 25 rows, 32 when tiled, so 8192 bytes; untiled it is 6400 bytes with a stride of 8192.
  level.row_pitch_bytes = texel_pitch / edge * BlockBytes(format);
  level.rows = (height + edge - 1) / edge;
  if (tiled) level.rows = RoundUp(level.rows, 32);
  level.level_data_bytes = level.row_pitch_bytes * level.rows;
  level.array_slice_stride_bytes = RoundUp(level.level_data_bytes, 4096);
  return level;
}

}  // namespace

std::uint32_t BlockEdge(std::uint32_t format) {
  const BlockShape* shape = ShapeOf(format);
  return shape ? shape->edge : 1;
}

std::uint32_t BlockBytes(std::uint32_t format) {
  const BlockShape* shape = ShapeOf(format);
  return shape ? shape->bytes : 0;
}

FetchSubresources GetSubresourcesFromFetchConstant(const std::array<std::uint32_t, 6>& fetch) {
  FetchSubresources out;
  const std::uint32_t size = fetch[2];
  // Two bits of word 5 choose how the size word is divided: width alone in 24 bits, 11/11/10 bits,
  // or 13/13/6 bits. The fields hold the extent minus one, so 1279 means 1280.
  switch ((fetch[5] >> 9) & 3) {
    case 0:
      out.width_minus_1 = size & 0xFFFFFF;
      break;
    case 2:
      out.width_minus_1 = size & 0x7FF;
      out.height_minus_1 = (size >> 11) & 0x7FF;
      out.depth_minus_1 = size >> 22;
      break;
    default:
      out.width_minus_1 = size & 0x1FFF;
      out.height_minus_1 = (size >> 13) & 0x1FFF;
      out.depth_minus_1 = size >> 26;
      break;
  }
  out.base_page = fetch[1] >> 12;
  out.mip_page = fetch[5] >> 12;
  out.mip_min_level = (fetch[4] >> 2) & 0xF;
  out.mip_max_level = (fetch[4] >> 6) & 0xF;
  return out;
}

GuestTextureLayout GetGuestTextureLayout(std::uint32_t dimension, std::uint32_t pitch, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t depth, bool tiled,
                                         std::uint32_t format, bool packed_mips, bool has_base,
                                         std::uint32_t mip_max) {
  GuestTextureLayout layout;
  const std::uint32_t slices = dimension == 3 ? std::max<std::uint32_t>(depth, 1) : 1;
  // A pitch field of 0 (a one-dimensional texture) leaves the row to the width, in whole blocks.
  const std::uint32_t base_pitch = pitch != 0 ? pitch * 32 : RoundUp(width, BlockEdge(format));
  if (has_base) layout.base = Level(base_pitch, width, height, tiled, format);
  layout.packed_level = PackedLevel(width, height, packed_mips);
  const std::uint32_t last = std::min(mip_max, kMaxMipLevels);
  std::uint32_t offset = 0;
  // Includes the first packed level, which gets a record of its own. Offsets count from the start
  // of the mip data, not from the base level, and each level takes the full slice count.
  for (std::uint32_t i = 1; i <= last && i <= layout.packed_level; ++i) {
    const std::uint32_t w = LevelExtent(width, i);
    const std::uint32_t h = LevelExtent(height, i);
    layout.mips[i] = Level(RoundUp(w, 32), w, h, tiled, format);
    layout.mip_offsets[i] = offset;
    offset += layout.mips[i].array_slice_stride_bytes * slices;
  }
  // Levels past the start of the packed tail share its record and offset.
  for (std::uint32_t i = layout.packed_level + 1; i <= last; ++i) {
    layout.mips[i] = layout.mips[layout.packed_level];
    layout.mip_offsets[i] = layout.mip_offsets[layout.packed_level];
  }
  return layout;
}

PackedOffset GetPackedMipOffset(std::uint32_t width, std::uint32_t height, std::uint32_t /*depth*/,
                                std::uint32_t format, std::uint32_t level) {
  PackedOffset out;
  const std::uint32_t packed = PackedLevel(width, height, true);
  if (level <= packed || level > kMaxMipLevels) return out;
  const std::uint32_t k = level - packed;
  // For 64x64 the tail starts at level 2. Level 3 then lies at 32 - 16 = 16 texels and level 4 at
  // 24, or 4 and 6 in units of 4-texel blocks. The first packed level stays at 0.
  out.x = (32 - (32 >> k)) / BlockEdge(format);
  return out;
}

}  // namespace vantor::graphics::texture_util

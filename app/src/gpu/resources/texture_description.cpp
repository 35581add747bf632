/*
 * Works out a texture's size and the place of each mip level from its six fetch words. The
 * graphics library splits the fields and computes the guest layout; the loop then turns that into
 * one TextureLevel per mip. Refusals happen before `out` is touched, so a failed call leaves it as
 * it was.
 */
#include "gpu/resources/texture_description.h"

#include <algorithm>

#include "vantor/graphics/texture_util.h"

namespace gpu {

namespace texture_util = vantor::graphics::texture_util;

bool GetTextureDescription(const std::array<std::uint32_t, 6>& fetch, TextureDescription& out,
                           std::string& reason) {
  const std::uint32_t dimension = (fetch[5] >> 9) & 3;
  const bool stacked = (fetch[1] >> 10) & 1;
  if (dimension == 2 || (dimension == 1 && stacked)) {
    reason = "texture-dimension-uncovered";
    return false;
  }
  const texture_util::FetchSubresources sub = texture_util::GetSubresourcesFromFetchConstant(fetch);
  // The layout holds no more levels than this; a larger field would index past it.
  if (sub.mip_max_level > texture_util::kMaxMipLevels) {
    reason = "texture-size-uncovered";
    return false;
  }
  const std::uint32_t width = sub.width_minus_1 + 1;
  const std::uint32_t height = sub.height_minus_1 + 1;
  const std::uint32_t depth = sub.depth_minus_1 + 1;
  const std::uint32_t pitch = (fetch[0] >> 22) & 0x1FF;
  const bool tiled = (fetch[0] >> 31) & 1;
  const std::uint32_t format = fetch[1] & 0x3F;
  const bool packed_mips = (fetch[5] >> 11) & 1;
  const bool has_base = sub.base_page != 0;
  const texture_util::GuestTextureLayout layout = texture_util::GetGuestTextureLayout(
      dimension, pitch, width, height, depth, tiled, format, packed_mips, has_base, sub.mip_max_level);

  out.width = width;
  out.height = height;
  // The depth field counts faces only for dimension 3.
  out.faces = dimension == 3 ? depth : 1;
  out.mip_min = sub.mip_min_level;
  out.mip_max = sub.mip_max_level;
  out.has_base = has_base;
  out.levels.assign(sub.mip_max_level + 1, TextureLevel{});
  for (std::uint32_t i = 0; i <= sub.mip_max_level; ++i) {
    TextureLevel& level = out.levels[i];
    const texture_util::LevelLayout* source = &layout.base;
    if (i == 0) {
      // Level 0 has its own page; all further levels are offsets from the mip page.
      level.guest_address = sub.base_page * 4096;
    } else {
      // Levels from the packed one onward share its address and pitch. With packed level 4, level
      // 6 uses `mips[4]` and differs only by its block offset.
      const std::uint32_t k = std::min(i, layout.packed_level);
      level.guest_address = sub.mip_page * 4096 + layout.mip_offsets[k];
      source = &layout.mips[k];
    }
    // Also true for level 0 when the packed level is 0, so even the base can carry an offset.
    if (i >= layout.packed_level) {
      const texture_util::PackedOffset offset =
          texture_util::GetPackedMipOffset(width, height, depth, format, i);
      level.x_offset = offset.x;
      level.y_offset = offset.y;
    }
    level.row_pitch = source->row_pitch_bytes;
    level.size = source->level_data_bytes;
    level.slice_stride = source->array_slice_stride_bytes;
  }
  return true;
}

}  // namespace gpu

#pragma once
// One texture fetch constant as the host sees it: the binding a backend
// creates, fills and samples (host format, size, levels, swizzle, sampler,
// layout key, or the resolve target whose host copy is sampled), and where the
// texture's bytes lie in guest physical memory. A constant the native renderer
// does not reproduce is refused by name.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/host/draw_request.h"
#include "gpu/resources/fetch_constants.h"
#include "gpu/resources/texture_description.h"
#include "gpu/resources/write_tracking.h"

namespace gpu {

struct TextureRanges {
  std::uint32_t block_edge = 1;
  std::uint32_t guest_bytes = 4;
  std::uint32_t element_class = 2;
  std::uint32_t endian = 0;
  std::uint32_t reserved = 0;
  std::uint8_t conversion = 0;
  std::uint32_t faces = 1;
  std::uint8_t tiled = 0;
  std::vector<TextureLevel> levels;
  std::vector<GuestRange> guest_ranges;  // ascending
};

bool DescribeTextureLayout(const std::uint8_t* base, const FetchConstant& fetch, std::uint32_t index, bool vertex,
                           TextureBinding& binding, TextureRanges& ranges, std::string& reason, std::string& text,
                           bool describe);

// Each swizzle byte below 4 replaced by table[byte].
std::uint32_t RemapSwizzle(std::uint32_t packed, const std::array<std::uint8_t, 4>& table);
// The 12-bit swizzle field as four bytes, x lowest.
std::uint32_t PackSwizzle(std::uint32_t field);
// FNV-1a 64 over the layout-relevant fetch fields.
std::uint64_t TextureLayoutKey(const FetchConstant& fetch);
// How often the anisotropic override replaced a title's filtering.
std::uint64_t AppliedAnisotropicOverrides();

}  // namespace gpu

/*
 * Decodes a fetch constant into a host binding and the guest memory ranges behind it, or refuses
 * it with a reason. The checks on type, dimension, swizzle, sign and filter come first. A texture
 * that matches a resolved target then finishes early, while others continue through format lookup,
 * level placement and range collection. A refusal can leave the outputs partly filled, so callers
 * must not use them after false. The only shared state is a counter of applied anisotropy
 * overrides.
 */
#include "gpu/resources/texture_layout.h"

#include <fmt/format.h>

#include <atomic>
#include <map>

#include "gpu/host/fnv1a.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/resources/texture_formats.h"
#include "gpu/settings/live_settings.h"
#include "vantor/byte_order.h"

namespace gpu {
namespace {

// Indexed by a 3-bit field, so the eight entries cover every possible value.
constexpr std::array<std::uint8_t, 8> kClampModes = {0, 1, 2, 4, 2, 4, 3, 4};
constexpr std::uint32_t kLevelSpanLimit = 0x1000000;
std::atomic<std::uint64_t> applied_overrides{0};

std::uint32_t Bits(std::uint32_t word, std::uint32_t first, std::uint32_t count) {
  // `count` must stay below 32, because the shift is undefined from there on.
  return (word >> first) & ((1u << count) - 1);
}

std::array<std::uint8_t, 4> Unpack(std::uint32_t packed) {
  return {static_cast<std::uint8_t>(packed), static_cast<std::uint8_t>(packed >> 8),
          static_cast<std::uint8_t>(packed >> 16), static_cast<std::uint8_t>(packed >> 24)};
}

std::uint32_t Pack(const std::array<std::uint8_t, 4>& bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The base-2 logarithm of the element size; 16 bytes and any unlisted size give 4.
std::uint32_t ElementClass(std::uint32_t guest_bytes) {
  switch (guest_bytes) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    default: return 4;
  }
}

bool Refuse(std::string& reason, const char* text) {
  reason = text;
  return false;
}

}  // namespace

// Spreads four 3-bit selectors over four bytes, lowest first: 0x688 becomes 0x03020100.
std::uint32_t PackSwizzle(std::uint32_t field) {
  return Pack({static_cast<std::uint8_t>(field & 7), static_cast<std::uint8_t>((field >> 3) & 7),
               static_cast<std::uint8_t>((field >> 6) & 7), static_cast<std::uint8_t>((field >> 9) & 7)});
}

std::uint32_t RemapSwizzle(std::uint32_t packed, const std::array<std::uint8_t, 4>& table) {
  std::array<std::uint8_t, 4> bytes = Unpack(packed);
  for (std::uint8_t& byte : bytes) {
    // Selectors from 4 up name no channel and pass through. With the table {0, 1, 2, 2}, the
    // selectors 0, 1, 2, 3 become 0, 1, 2, 2.
    if (byte < 4) byte = table[byte];
  }
  return Pack(bytes);
}

// Hashes only pitch, tiling, the address and format words, size, swizzle, mip range and the upper
// part of the last word. Clamp, sign, filter, LOD bias and border fields are masked out, so two
// constants differing only in those get the same key.
std::uint64_t TextureLayoutKey(const FetchConstant& f) {
  std::uint64_t key = kFnvOffsetBasis;
  for (const std::uint32_t value : {f[0] & 0xFFC00000u, f[1], f[2], (f[3] >> 1) & 0xFFFu, f[4] & 0x3FCu,
                                    f[5] & 0xFFFFFE00u}) {
    key = Fnv1a64Word(key, value);
  }
  return key;
}

std::uint64_t AppliedAnisotropicOverrides() { return applied_overrides.load(); }

bool DescribeTextureLayout(const std::uint8_t* base, const FetchConstant& f, std::uint32_t index, bool vertex,
                           TextureBinding& binding, TextureRanges& ranges, std::string& reason, std::string& text,
                           bool describe) {
  // Written before any check, so a refused constant still has its words in the text.
  if (describe) text = fmt::format(R"("reg":{},"dwords":[{}],{})", index, fmt::join(f, ","), DescribeTextureFetch(f));
  const std::uint32_t dimension = Bits(f[5], 9, 2);
  const bool stacked = Bits(f[1], 10, 1) != 0;
  // Dimension 0 is accepted only for the vertex stage and dimension 3 only for the pixel stage;
  // dimension 1 works in both.
  const bool one_dimensional = dimension == 0 && vertex;
  const bool cube = dimension == 3 && !vertex;
  if (Bits(f[0], 0, 2) != 2) return Refuse(reason, "texture-fetch-type");
  if (stacked || !(dimension == 1 || one_dimensional || cube)) return Refuse(reason, "texture-dimension-uncovered");
  const std::uint32_t mip_max = Bits(f[4], 6, 4);
  const bool tiled = Bits(f[0], 31, 1) != 0;
  if (one_dimensional && (mip_max != 0 || tiled)) return Refuse(reason, "texture-1d-layout-uncovered");
  const std::uint32_t guest_format = Bits(f[1], 0, 6);
  const TextureFormatInfo* record = FindTextureFormat(guest_format, false);
  const std::uint32_t swizzle_field = Bits(f[3], 1, 12);
  for (std::uint32_t c = 0; c < 4; ++c) {
    if (((swizzle_field >> (3 * c)) & 7) >= 6) return Refuse(reason, "texture-swizzle-uncovered");
  }
  for (std::uint32_t c = 0; c < 4; ++c) {
    const std::uint32_t selector = (swizzle_field >> (3 * c)) & 7;
    // Only channels that the swizzle reads need a supported sign; selectors 4 and 5 read none.
    if (selector >= 4) continue;
    // Each component has two sign bits starting at bit 2, so selector 2 looks at bits 6 and 7.
    const std::uint32_t sign = Bits(f[0], 2 + 2 * selector, 2);
    if (sign != 0 && (sign != 1 || record == nullptr || record->signed_components == 0)) {
      return Refuse(reason, "texture-sign-uncovered");
    }
  }
  if (Bits(f[3], 13, 6) != 0) return Refuse(reason, "texture-sign-uncovered");
  // Sizes are stored minus one, so a field of 1279 means 1280. The one-dimensional form uses 24
  // bits for the width alone.
  const std::uint32_t width = one_dimensional ? Bits(f[2], 0, 24) + 1 : Bits(f[2], 0, 13) + 1;
  const std::uint32_t height = one_dimensional ? 1 : Bits(f[2], 13, 13) + 1;
  binding.texture_register = index;
  binding.width = width;
  binding.height = height;
  std::uint32_t swizzle = PackSwizzle(swizzle_field);
  binding.swizzle = Unpack(swizzle);
  const std::uint32_t mag = Bits(f[3], 19, 2), min = Bits(f[3], 21, 2), mip = Bits(f[3], 23, 2),
                      aniso = Bits(f[3], 25, 3);
  if (mip == 3 || aniso > 5 || mag >= 2 || min >= 2) return Refuse(reason, "texture-filter-uncovered");
  binding.anisotropic = aniso != 0;
  // The field is an exponent plus one: 3 gives 4 samples, and 0 means off with a maximum of 1.
  binding.max_anisotropy = aniso == 0 ? 1 : 1u << (aniso - 1);
  binding.min_filter = min != 0;
  binding.mag_filter = mag != 0;
  binding.mip_filter = mip == 1;
  const std::int32_t override_level = AppliedSettings().anisotropic_override;
  // A negative level leaves the title's filter alone, and textures without mip mode 1 are never
  // overridden. Level 0 turns anisotropy off; level 4 asks for 8 samples.
  if (override_level >= 0 && mip == 1) {
    binding.anisotropic = override_level != 0;
    binding.mip_filter = 1;
    binding.max_anisotropy = override_level == 0 ? 1 : 1u << (override_level - 1);
    // Counts layout passes, including those made to describe a texture. Bindings reused from the
    // cache do not add to it.
    applied_overrides.fetch_add(1);
  }
  binding.address = {kClampModes[Bits(f[0], 10, 3)], kClampModes[Bits(f[0], 13, 3)], 2};
  binding.border_color.fill(Bits(f[5], 0, 2) == 1 ? 1.0f : 0.0f);
  const std::uint32_t bias = Bits(f[4], 12, 10);
  // Sign-extends the 10-bit bias and scales it by 1/32: 0x3E0 becomes -32, a bias of -1.0.
  binding.mip_lod_bias = static_cast<float>(static_cast<std::int32_t>((bias ^ 0x200u) - 0x200u)) * 0.03125f;
  const std::uint32_t mip_min = Bits(f[4], 2, 4);
  binding.min_lod = static_cast<float>(mip_min);
  // Mip mode 2 pins the range to the lowest level allowed.
  binding.max_lod = static_cast<float>(mip == 2 ? mip_min : mip_max);

  const std::uint32_t texture_base = f[1] & 0xFFFFF000u;
  // A nonzero header means the texture at this address is a resolved target, so its host copy is
  // bound and the guest bytes are not described.
  const std::uint32_t header = TextureLocks().ResolvedHeaderAt(texture_base);
  if (header != 0) {
    const std::uint32_t size = vantor::load_and_swap<std::uint32_t>(base + header + 0x24);
    const bool format_ok = guest_format == 2 || guest_format == 6 || guest_format == 22 || guest_format == 23;
    // The size word in the header must match the fetch constant exactly; a view of another size is
    // refused.
    if (!format_ok || (size & 0x1FFF) != width - 1 || ((size >> 13) & 0x1FFF) + 1 != height || cube) {
      return Refuse(reason, "texture-resolved-uncovered");
    }
    binding.resolved = 1;
    // Here the key is the header's address, while ordinary textures use their base address.
    binding.key = header;
    // Depth and single-channel targets read their one channel everywhere.
    if (guest_format == 6) {
      binding.swizzle = {0, 1, 2, 3};
    } else {
      for (std::uint8_t& selector : binding.swizzle) selector = selector < 4 ? 0 : selector;
    }
    binding.format = guest_format == 22 || guest_format == 23 ? 41 : 28;
    binding.min_lod = binding.max_lod = 0;
    if (describe) text += fmt::format(R"(,"resolved_header":{},"resolved_format":{})", header, guest_format);
    // The ranges stay unfilled on this path, so callers test `resolved` before asking the registry
    // for an entry.
    return true;
  }
  // Checked only now because the resolved path above needs no format record.
  if (record == nullptr) return Refuse(reason, "texture-format-uncovered");
  // Host block formats need sizes in multiples of four. A width of 130 therefore takes the
  // decompressing record, whose texels are decoded at upload.
  if (IsBlockCompressedHostFormat(record->host_format) && (width % 4 != 0 || height % 4 != 0)) {
    record = FindTextureFormat(guest_format, true);
    if (record == nullptr) return Refuse(reason, "texture-block-size-uncovered");
  }
  binding.format = record->host_format;
  // Redirects the selectors to where the host format keeps each component; component 0 is always
  // host channel 0.
  swizzle = RemapSwizzle(swizzle, {0, record->component_map[0], record->component_map[1], record->component_map[2]});
  binding.swizzle = Unpack(swizzle);
  if (width - 1 > 8191 || mip_max > 12 || (cube && width != height)) return Refuse(reason, "texture-size-uncovered");
  ranges.element_class = ElementClass(record->guest_bytes);
  ranges.conversion = record->conversion;
  TextureDescription description;
  if (!GetTextureDescription(f, description, reason)) return false;
  if (!description.has_base) return Refuse(reason, "texture-base-uncovered");
  if (!one_dimensional && Bits(f[0], 22, 9) == 0) return Refuse(reason, "texture-pitch-uncovered");
  binding.levels = description.mip_max + 1;
  binding.min_lod = static_cast<float>(description.mip_min);
  binding.max_lod = static_cast<float>(mip == 2 ? description.mip_min : description.mip_max);
  binding.cube = cube ? 1 : 0;
  ranges.levels = description.levels;
  std::map<std::uint32_t, std::uint32_t> spans;
  for (const TextureLevel& level : ranges.levels) {
    // The last face needs only its own data, not a full stride. Six faces of 0xAB00 bytes at
    // stride 0x10000 span 0x5AB00.
    const std::uint64_t span =
        std::uint64_t{level.size} + std::uint64_t{level.slice_stride} * (description.faces - 1);
    // The address test comes first so that the subtraction cannot wrap. A level must end within
    // 512 MiB of physical memory and span at most 16 MiB.
    if (level.guest_address > 0x1FFFFFFFu || span > 0x20000000ull - level.guest_address ||
        span > kLevelSpanLimit) {
      return Refuse(reason, "texture-address-range");
    }
    // Packed mips share one address, so the longest span there is kept. The map also puts the
    // ranges in ascending address order.
    std::uint32_t& length = spans[level.guest_address];
    length = std::max(length, static_cast<std::uint32_t>(span));
  }
  ranges.guest_ranges.clear();
  for (const auto& [address, length] : spans) ranges.guest_ranges.push_back({address, length});
  ranges.faces = description.faces;
  ranges.block_edge = record->block_edge;
  ranges.guest_bytes = record->guest_bytes;
  ranges.endian = Bits(f[1], 6, 2);
  ranges.tiled = tiled ? 1 : 0;
  binding.layout_fingerprint = TextureLayoutKey(f);
  binding.key = texture_base;
  if (describe) {
    std::string items;
    for (std::size_t i = 0; i < binding.levels && i < ranges.levels.size(); ++i) {
      const TextureLevel& level = ranges.levels[i];
      items += fmt::format(R"({}{{"address":{},"row_pitch":{},"offset_blocks":[{},{}],"bytes":{},"face_stride":{}}})",
                           i == 0 ? "" : ",", level.guest_address, level.row_pitch, level.x_offset, level.y_offset,
                           level.size, level.slice_stride);
    }
    text += fmt::format(R"(,"layout":{},"levels":[{}],"faces":{})", binding.layout_fingerprint, items,
                        ranges.faces);
  }
  return true;
}

}  // namespace gpu

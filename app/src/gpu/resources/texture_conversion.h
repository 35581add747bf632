#pragma once
// Turning untiled guest texels into the host format of their format record:
// in-place texel conversions and the 4x4 block decodes.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace gpu {

// Kinds 1 to 3, in place; other kinds leave the data alone.
void ConvertTexels(std::uint8_t kind, std::vector<std::uint8_t>& data);

// The eight-byte alpha block of DXT4/5 (and each channel of DXN) to 16 values.
std::array<std::uint8_t, 16> DecodeBc3Alpha(std::span<const std::uint8_t, 8> block);

// Kinds 1 to 3 in place; kinds 4 to 7 replace the blocks by width x height
// decoded texels (zero-filled unless the data holds whole blocks of the kind).
void ConvertTextureData(std::uint8_t kind, std::vector<std::uint8_t>& data, std::uint32_t blocks_wide,
                        std::uint32_t blocks_high, std::uint32_t width, std::uint32_t height);

}  // namespace gpu

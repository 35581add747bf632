#pragma once
// The host texture formats of the Vulkan backend: their Vulkan formats, the
// bytes of one texel (or 4x4 block), and the rows of one level.

#include <volk.h>

#include <array>
#include <cstdint>

namespace gpu::vulkan {

struct TextureFormat {
  std::uint32_t dxgi;  // the host format number (DXGI_FORMAT value)
  VkFormat vk;
  std::uint32_t block_bytes;
  bool block_compressed;
};

// The eleven formats accepted for sampled textures; one row per format.
inline constexpr std::array<TextureFormat, 11> kTextureFormats{{
    {2, VK_FORMAT_R32G32B32A32_SFLOAT, 16, false},
    {10, VK_FORMAT_R16G16B16A16_SFLOAT, 8, false},
    {16, VK_FORMAT_R32G32_SFLOAT, 8, false},
    {28, VK_FORMAT_R8G8B8A8_UNORM, 4, false},
    {41, VK_FORMAT_R32_SFLOAT, 4, false},
    {49, VK_FORMAT_R8G8_UNORM, 2, false},
    {61, VK_FORMAT_R8_UNORM, 1, false},
    {71, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8, true},
    {77, VK_FORMAT_BC3_UNORM_BLOCK, 16, true},
    {83, VK_FORMAT_BC5_UNORM_BLOCK, 16, true},
    {85, VK_FORMAT_R5G6B5_UNORM_PACK16, 2, false},
}};

// VK_FORMAT_UNDEFINED and 0 bytes for any other number.
VkFormat ToVkFormat(std::uint32_t dxgi_format);
std::uint32_t TexelBlockBytes(std::uint32_t dxgi_format);

// Rows in the low 32 bits, bytes per row in the high 32 bits, of one level
// (whole 4x4 blocks for the block-compressed formats).
std::uint64_t LevelLayout(std::uint32_t dxgi_format, std::uint32_t width, std::uint32_t height, std::uint32_t level);

}  // namespace gpu::vulkan

/*
 * Looks up a DXGI format in kTextureFormats for its Vulkan format, block size and mip level
 * layout; an unlisted format gives VK_FORMAT_UNDEFINED or 0 bytes.
 */
#include "gpu/vulkan/formats.h"

#include <algorithm>

namespace gpu::vulkan {
namespace {

const TextureFormat* Find(std::uint32_t dxgi_format) {
  for (const TextureFormat& format : kTextureFormats) {
    if (format.dxgi == dxgi_format) return &format;
  }
  return nullptr;
}

}  // namespace

VkFormat ToVkFormat(std::uint32_t dxgi_format) {
  const TextureFormat* format = Find(dxgi_format);
  return format ? format->vk : VK_FORMAT_UNDEFINED;
}

std::uint32_t TexelBlockBytes(std::uint32_t dxgi_format) {
  const TextureFormat* format = Find(dxgi_format);
  return format ? format->block_bytes : 0;
}

std::uint64_t LevelLayout(std::uint32_t dxgi_format, std::uint32_t width, std::uint32_t height, std::uint32_t level) {
  // Shifting a 32-bit value by 32 or more is undefined.
  const std::uint32_t shift = std::min<std::uint32_t>(level, 31);
  std::uint32_t w = std::max<std::uint32_t>(1, width >> shift);
  std::uint32_t h = std::max<std::uint32_t>(1, height >> shift);
  const TextureFormat* format = Find(dxgi_format);
  // At level 2, a 100x50 texture is 25x12 texels, which round up to 7x3 blocks.
  if (format != nullptr && format->block_compressed) {
    w = (w + 3) / 4;
    h = (h + 3) / 4;
  }
  const std::uint64_t row_bytes = std::uint64_t{w} * TexelBlockBytes(dxgi_format);
  // Row count in the low half, bytes per row in the high half.
  return std::uint64_t{h} | (row_bytes << 32);
}

}  // namespace gpu::vulkan

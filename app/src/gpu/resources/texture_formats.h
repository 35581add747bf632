#pragma once
// The console texture formats the renderer supports: the host format holding
// each, its blocking, byte sizes, channel map and upload conversion.

#include <array>
#include <cstdint>

namespace gpu {

struct TextureFormatInfo {
  std::uint32_t guest_format = 0;
  std::uint32_t host_format = 0;  // DXGI_FORMAT value
  std::uint8_t block_edge = 1;
  std::uint8_t guest_bytes = 0;  // per texel, or per block for block formats
  std::uint8_t host_bytes = 0;   // per host element
  std::uint8_t reserved = 0;
  std::array<std::uint8_t, 3> component_map{};  // host channel of guest components 1-3
  std::uint8_t conversion = 0;
  std::uint32_t signed_components = 0;
};

// Conversion kinds applied after untiling.
enum TextureConversion : std::uint8_t {
  kConvertNone = 0,
  kConvertSwap565 = 1,
  kConvertDepth24 = 2,
  kConvertDepth24Float = 3,
  kConvertDxt1 = 4,
  kConvertDxt5 = 5,
  kConvertDxn = 6,
  kConvertCtx1 = 7,
};

// The native record, or the decompressing one; null for an unsupported format.
const TextureFormatInfo* FindTextureFormat(std::uint32_t guest_format, bool decompress);
bool IsBlockDecodeKind(std::uint8_t kind);
// Host formats that hold 4x4 blocks (BC1, BC3, BC5).
bool IsBlockCompressedHostFormat(std::uint32_t host_format);

}  // namespace gpu

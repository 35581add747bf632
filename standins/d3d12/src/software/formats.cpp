/*
 * Gives the storage layout of each format and turns clear values into texel bytes. LayoutOf
 * reports block size and depth use, while PackColor and PackDepthStencil write one texel into
 * memory supplied by the caller. Colour channels pass through Unorm for normalised integers or
 * HalfBits for 16-bit floats, and 32-bit floats are copied unchanged. No state is kept between
 * calls.
 */
#include "software/formats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace d3d12::software {
namespace {

std::uint32_t Unorm(float value, std::uint32_t max) {
  // NaN becomes 0 first, because std::clamp would let it through to std::lround, which has no
  // meaningful result for it. Halves round away from zero: 0.5 with max 255 gives 127.5, then 128.
  const float clamped = std::clamp(std::isnan(value) ? 0.0f : value, 0.0f, 1.0f);
  return static_cast<std::uint32_t>(std::lround(clamped * static_cast<float>(max)));
}

template <typename T>
void Put(std::uint8_t* texel, std::size_t index, T value) {
  // The index counts elements of T, not bytes, and memcpy allows a texel address that is not
  // aligned for T.
  std::memcpy(texel + index * sizeof(T), &value, sizeof(T));
}

std::uint32_t FloatBits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

float BitsFloat(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

std::uint16_t HalfBits(float value) {
#if defined(__FLT16_MANT_DIG__)
  const _Float16 half = static_cast<_Float16>(value);
  std::uint16_t bits;
  std::memcpy(&bits, &half, 2);
  return bits;
#else
  return PortableHalfBits(value);
#endif
}

}  // namespace

std::uint16_t PortableHalfBits(float value) {
  constexpr std::uint32_t kInfinity = 255u << 23;
  constexpr std::uint32_t kHalfOverflow = (127u + 16u) << 23;  // 65536 and above: infinity
  constexpr std::uint32_t kSmallestNormal = 113u << 23;        // 2^-14
  std::uint32_t bits = FloatBits(value);
  const std::uint32_t sign = bits & 0x80000000u;
  bits ^= sign;
  std::uint32_t half = 0;
  if (bits >= kHalfOverflow) {
    half = bits > kInfinity ? 0x7E00u : 0x7C00u;
  } else if (bits < kSmallestNormal) {
    // Adding a magic number lets the float unit round the subnormal mantissa.
    const float magic = BitsFloat(((127u - 15u) + (23u - 10u) + 1u) << 23);
    // The magic number is 0.5, where adjacent floats lie 2^-24 apart, exactly one step of a
    // subnormal half. The low bits of the sum therefore count steps: 2^-24 gives 1, and a value
    // rounding up to 2^-14 gives 0x400, the smallest normal half.
    half = FloatBits(BitsFloat(bits) + magic) - FloatBits(magic);
  } else {
    const std::uint32_t odd = (bits >> 13) & 1u;
    // An exact tie carries into bit 13 only when the kept bit is odd. 1.0f becomes 0x3C00, while
    // 65520, a tie above 0x7BFF, carries into the exponent and gives infinity, 0x7C00.
    bits += ((15u - 127u) << 23) + 0xFFFu + odd;  // rebias, round to nearest even
    half = bits >> 13;
  }
  return static_cast<std::uint16_t>(half | (sign >> 16));
}

FormatLayout LayoutOf(DXGI_FORMAT format) {
  switch (format) {
    case DXGI_FORMAT_R32G32B32A32_FLOAT: return {16, 1, false};
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
    case DXGI_FORMAT_R16G16B16A16_UNORM:
    case DXGI_FORMAT_R32G32_FLOAT: return {8, 1, false};
    case DXGI_FORMAT_R32G8X24_TYPELESS:
    case DXGI_FORMAT_D32_FLOAT_S8X24_UINT:
    case DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS: return {8, 1, true};
    case DXGI_FORMAT_R10G10B10A2_UNORM:
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R16G16_FLOAT:
    case DXGI_FORMAT_R32_TYPELESS:
    case DXGI_FORMAT_R32_FLOAT:
    case DXGI_FORMAT_R32_UINT:
    case DXGI_FORMAT_B8G8R8A8_UNORM: return {4, 1, false};
    case DXGI_FORMAT_D32_FLOAT:
    case DXGI_FORMAT_D24_UNORM_S8_UINT: return {4, 1, true};
    case DXGI_FORMAT_R8G8_UNORM:
    case DXGI_FORMAT_R16_UINT:
    case DXGI_FORMAT_B5G6R5_UNORM: return {2, 1, false};
    case DXGI_FORMAT_R8_UNORM: return {1, 1, false};
    case DXGI_FORMAT_BC1_UNORM: return {8, 4, false};
    case DXGI_FORMAT_BC3_UNORM:
    case DXGI_FORMAT_BC5_UNORM: return {16, 4, false};
    // Zero block_bytes is what makes ColourTarget in the pipeline code refuse the format.
    default: return {};
  }
}

bool PackColor(DXGI_FORMAT format, const float color[4], std::uint8_t* texel) {
  switch (format) {
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
      for (int i = 0; i < 4; ++i) texel[i] = static_cast<std::uint8_t>(Unorm(color[i], 255));
      return true;
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      for (int i = 0; i < 4; ++i) texel[i] = static_cast<std::uint8_t>(Unorm(color[i == 3 ? 3 : 2 - i], 255));
      return true;
    case DXGI_FORMAT_R8G8_UNORM:
    case DXGI_FORMAT_R8_UNORM: {
      const int channels = format == DXGI_FORMAT_R8_UNORM ? 1 : 2;
      for (int i = 0; i < channels; ++i) texel[i] = static_cast<std::uint8_t>(Unorm(color[i], 255));
      return true;
    }
    case DXGI_FORMAT_R10G10B10A2_UNORM: {
      // Red takes the lowest ten bits and alpha the top two, so opaque red packs to 0xC00003FF.
      const std::uint32_t word = Unorm(color[0], 1023) | (Unorm(color[1], 1023) << 10) |
                                 (Unorm(color[2], 1023) << 20) | (Unorm(color[3], 3) << 30);
      Put(texel, 0, word);
      return true;
    }
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
    case DXGI_FORMAT_R16G16_FLOAT: {
      const int channels = format == DXGI_FORMAT_R16G16_FLOAT ? 2 : 4;
      for (int i = 0; i < channels; ++i) Put(texel, i, HalfBits(color[i]));
      return true;
    }
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
    case DXGI_FORMAT_R32G32_FLOAT:
    case DXGI_FORMAT_R32_FLOAT: {
      const int channels = format == DXGI_FORMAT_R32_FLOAT ? 1 : format == DXGI_FORMAT_R32G32_FLOAT ? 2 : 4;
      for (int i = 0; i < channels; ++i) Put(texel, i, color[i]);
      return true;
    }
    default: return false;
  }
}

void PackDepthStencil(DXGI_FORMAT format, bool depth, float depth_value, bool stencil, std::uint8_t stencil_value,
                      std::uint8_t* texel) {
  if (format == DXGI_FORMAT_D24_UNORM_S8_UINT) {
    std::uint32_t word = 0;
    // Both parts share one word, so the old word is read first to keep the part not asked for.
    // Clearing only depth to 1.0 turns 0x05000000 into 0x05FFFFFF.
    std::memcpy(&word, texel, 4);
    if (depth) word = (word & 0xFF000000u) | Unorm(depth_value, 0xFFFFFF);
    if (stencil) word = (word & 0x00FFFFFFu) | (std::uint32_t{stencil_value} << 24);
    Put(texel, 0, word);
    return;
  }
  if (depth) Put(texel, 0, depth_value);
  // A D32_FLOAT texel ends after its four depth bytes, so a stencil byte there would land in the
  // next texel.
  if (stencil && format != DXGI_FORMAT_D32_FLOAT) texel[4] = stencil_value;
}

}  // namespace d3d12::software

/*
 * Rewrites untiled texel data on the CPU into the layout the host format expects.
 * ConvertTextureData is the general entry: simple kinds go to ConvertTexels and change in place,
 * while block kinds are decoded one 4x4 tile at a time into a new buffer that replaces the input.
 * The decoders assemble multi-byte fields lowest byte first, so the data must already be in that
 * order. Nothing is kept between calls.
 */
#include "gpu/resources/texture_conversion.h"

#include <bit>
#include <cstring>

#include "gpu/resources/texture_formats.h"

namespace gpu {
namespace {

std::uint32_t LoadU32(const std::uint8_t* bytes) {
  // The last byte is widened to unsigned first, since shifting it by 24 as an int could reach the
  // sign bit.
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::uint32_t{bytes[3]} << 24);
}

// Copies through memcpy, so the bytes need no alignment as words. One to three bytes left at the
// end stay unchanged.
template <typename T>
void ForEachWord(std::vector<std::uint8_t>& data, T convert) {
  for (std::size_t at = 0; at + 4 <= data.size(); at += 4) {
    std::uint32_t word;
    std::memcpy(&word, data.data() + at, 4);
    word = convert(word);
    std::memcpy(data.data() + at, &word, 4);
  }
}

std::uint32_t Depth24ToFloat(std::uint32_t w) {
  const std::uint32_t d = w >> 8;
  // Adding the top bit maps the 24-bit range onto 0 to 1 exactly: 0xFFFFFF becomes 0x1000000,
  // which scales to 1.0, while 0 stays 0. The low eight bits of the word are dropped.
  return std::bit_cast<std::uint32_t>(static_cast<float>(d + (d >> 23)) * 0x1p-24f);
}

std::uint32_t Depth24FloatToFloat(std::uint32_t w) {
  // A zero depth leaves here, because the search for the highest set bit below needs a nonzero
  // mantissa.
  if (w < 256) return 0;
  std::uint32_t m = (w >> 8) & 0xFFFFF;
  const std::uint32_t e = w >> 28;
  // Moves the exponent bias from 15 to 127 and widens the mantissa from 20 to 23 bits. Exponent 15
  // with mantissa 0 gives 127, which is 1.0.
  if (e != 0) return ((e + 112) << 23) | (m << 3);
  // Exponent 0 marks a denormal, worth m times 2^-34. Its highest set bit becomes the implicit
  // one: m = 1 gives p = 0 and exponent 93, which is 2^-34.
  const std::uint32_t p = 31 - static_cast<std::uint32_t>(std::countl_zero(m));
  m = (m << (20 - p)) & 0xFFFFF;
  return ((p + 93) << 23) | (m << 3);
}

using Rgba = std::array<std::uint8_t, 4>;

// Repeats the high bits in the low ones so that full intensity stays full: 31 becomes 248 | 7 =
// 255.
Rgba Expand565(std::uint32_t c) {
  const std::uint32_t r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
  return {static_cast<std::uint8_t>((r << 3) | (r >> 2)), static_cast<std::uint8_t>((g << 2) | (g >> 4)),
          static_cast<std::uint8_t>((b << 3) | (b >> 2)), 255};
}

// Four colours of a colour block; the three-colour form only where allowed.
std::array<Rgba, 4> ColourPalette(const std::uint8_t* block, bool allow_three) {
  const std::uint32_t c0 = block[0] | (block[1] << 8);
  const std::uint32_t c1 = block[2] | (block[3] << 8);
  const Rgba a = Expand565(c0), b = Expand565(c1);
  std::array<Rgba, 4> palette{a, b, {}, {}};
  // The order of the two end colours selects the form. In the three-colour form, index 2 is the
  // average and index 3 is transparent black.
  const bool four = !allow_three || c0 > c1;
  for (int ch = 0; ch < 3; ++ch) {
    if (four) {
      palette[2][ch] = static_cast<std::uint8_t>((2 * a[ch] + b[ch]) / 3);
      palette[3][ch] = static_cast<std::uint8_t>((a[ch] + 2 * b[ch]) / 3);
    } else {
      palette[2][ch] = static_cast<std::uint8_t>((a[ch] + b[ch]) >> 1);
    }
  }
  palette[2][3] = 255;
  palette[3][3] = four ? 255 : 0;
  return palette;
}

using Tile = std::array<std::uint8_t, 16 * 4>;

void DecodeColour(const std::uint8_t* block, bool allow_three, Tile& tile) {
  const auto palette = ColourPalette(block, allow_three);
  // Two bits per texel, with texel 0 in the lowest bits and four texels to a row.
  const std::uint32_t indices = LoadU32(block + 4);
  for (int k = 0; k < 16; ++k) {
    std::memcpy(&tile[4 * k], palette[(indices >> (2 * k)) & 3].data(), 4);
  }
}

// Writes four bytes per texel for DXT1 and DXT5 and two for DXN and CTX1. ConvertTextureData must
// use the same texel size when it copies out of the tile.
void DecodeBlock(std::uint8_t kind, const std::uint8_t* block, Tile& tile) {
  switch (kind) {
    case kConvertDxt1:
      DecodeColour(block, true, tile);
      break;
    case kConvertDxt5: {
      DecodeColour(block + 8, false, tile);
      const auto alpha = DecodeBc3Alpha(std::span<const std::uint8_t, 8>(block, 8));
      // Has to follow the colour decode, which sets every alpha to 255.
      for (int k = 0; k < 16; ++k) tile[4 * k + 3] = alpha[k];
      break;
    }
    case kConvertDxn: {
      const auto x = DecodeBc3Alpha(std::span<const std::uint8_t, 8>(block, 8));
      const auto y = DecodeBc3Alpha(std::span<const std::uint8_t, 8>(block + 8, 8));
      for (int k = 0; k < 16; ++k) {
        tile[2 * k] = x[k];
        tile[2 * k + 1] = y[k];
      }
      break;
    }
    case kConvertCtx1: {
      // Bytes 1 and 3 are the end points of the first channel, bytes 0 and 2 those of the second.
      // Both channels share one 2-bit index, and there is no three-value form.
      const std::uint8_t c0[4] = {block[1], block[3],
                                  static_cast<std::uint8_t>((2 * block[1] + block[3]) / 3),
                                  static_cast<std::uint8_t>((block[1] + 2 * block[3]) / 3)};
      const std::uint8_t c1[4] = {block[0], block[2],
                                  static_cast<std::uint8_t>((2 * block[0] + block[2]) / 3),
                                  static_cast<std::uint8_t>((block[0] + 2 * block[2]) / 3)};
      const std::uint32_t indices = LoadU32(block + 4);
      for (int k = 0; k < 16; ++k) {
        const std::uint32_t index = (indices >> (2 * k)) & 3;
        tile[2 * k] = c0[index];
        tile[2 * k + 1] = c1[index];
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

void ConvertTexels(std::uint8_t kind, std::vector<std::uint8_t>& data) {
  switch (kind) {
    case kConvertSwap565:
      for (std::size_t at = 0; at + 2 <= data.size(); at += 2) {
        std::uint16_t t;
        std::memcpy(&t, data.data() + at, 2);
        // Exchanges the two outer 5-bit fields and keeps the middle six bits, so 0xF800 becomes
        // 0x001F.
        t = static_cast<std::uint16_t>((t >> 11) | (t & 0x07E0) | (t << 11));
        std::memcpy(data.data() + at, &t, 2);
      }
      break;
    case kConvertDepth24:
      ForEachWord(data, Depth24ToFloat);
      break;
    case kConvertDepth24Float:
      ForEachWord(data, Depth24FloatToFloat);
      break;
    default:
      break;
  }
}

std::array<std::uint8_t, 16> DecodeBc3Alpha(std::span<const std::uint8_t, 8> block) {
  const std::uint32_t a0 = block[0], a1 = block[1];
  std::array<std::uint32_t, 8> palette{a0, a1};
  // A larger first end point selects six values in between; 255 and 0 give 218 down to 36.
  // Otherwise there are four, plus fixed 0 and 255.
  if (a0 > a1) {
    for (std::uint32_t i = 1; i <= 6; ++i) palette[1 + i] = ((7 - i) * a0 + i * a1) / 7;
  } else {
    for (std::uint32_t i = 1; i <= 4; ++i) palette[1 + i] = ((5 - i) * a0 + i * a1) / 5;
    palette[6] = 0;
    palette[7] = 255;
  }
  std::uint64_t indices = 0;
  // The 3-bit indices cross byte borders, so all 48 bits are gathered before any is read. Texel 5,
  // for instance, uses bits 15 to 17.
  for (int i = 0; i < 6; ++i) indices |= std::uint64_t{block[2 + i]} << (8 * i);
  std::array<std::uint8_t, 16> out{};
  for (int k = 0; k < 16; ++k) out[k] = static_cast<std::uint8_t>(palette[(indices >> (3 * k)) & 7]);
  return out;
}

void ConvertTextureData(std::uint8_t kind, std::vector<std::uint8_t>& data, std::uint32_t blocks_wide,
                        std::uint32_t blocks_high, std::uint32_t width, std::uint32_t height) {
  if (!IsBlockDecodeKind(kind)) {
    ConvertTexels(kind, data);
    return;
  }
  // This comparison works only because the early return above leaves just kinds 4 to 7.
  const std::uint32_t texel_bytes = kind <= kConvertDxt5 ? 4 : 2;
  const std::uint32_t kind_bytes = (kind == kConvertDxt1 || kind == kConvertCtx1) ? 8 : 16;
  // Computed in 64 bits so that the size check compares against a product that has not wrapped.
  const std::uint64_t blocks = std::uint64_t{blocks_wide} * blocks_high;
  std::vector<std::uint8_t> out(std::size_t{width} * height * texel_bytes, 0);
  // Only whole blocks of the kind are read; any other size stays zero-filled.
  if (blocks != 0 && data.size() == blocks * kind_bytes) {
    Tile tile{};
    for (std::uint32_t by = 0; by < blocks_high; ++by) {
      for (std::uint32_t bx = 0; bx < blocks_wide; ++bx) {
        DecodeBlock(kind, data.data() + (std::size_t{by} * blocks_wide + bx) * kind_bytes, tile);
        for (std::uint32_t r = 0; r < 4; ++r) {
          const std::uint32_t y = 4 * by + r;
          // Blocks may reach past the image. At width 6 the second block supplies only columns 4
          // and 5.
          if (y >= height) break;
          for (std::uint32_t c = 0; c < 4; ++c) {
            const std::uint32_t x = 4 * bx + c;
            if (x >= width) break;
            std::memcpy(&out[(std::size_t{y} * width + x) * texel_bytes], &tile[(4 * r + c) * texel_bytes],
                        texel_bytes);
          }
        }
      }
    }
  }
  // The size changes along with the content: an 8x8 DXT1 image goes from 32 bytes to 256.
  data = std::move(out);
}

}  // namespace gpu

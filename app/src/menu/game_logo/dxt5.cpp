// DXT5 (BC3) decoding of a one-level DDS file.
#include <array>
#include <cstring>

#include "menu/game_logo/game_logo.h"
#include "menu/game_logo/little_endian.h"

namespace quenmark::menu::game_logo {
namespace {

constexpr size_t kHeaderSize = 128;
constexpr uint32_t kMaxSide = 2048;
constexpr uint64_t kMaxPixels = 1048576;

std::array<uint8_t, 8> AlphaTable(uint32_t a0, uint32_t a1) {
  std::array<uint8_t, 8> a{};
  a[0] = static_cast<uint8_t>(a0);
  a[1] = static_cast<uint8_t>(a1);
  if (a0 > a1) {
    for (uint32_t i = 1; i <= 6; ++i) a[i + 1] = static_cast<uint8_t>(((7 - i) * a0 + i * a1) / 7);
  } else {
    for (uint32_t i = 1; i <= 4; ++i) a[i + 1] = static_cast<uint8_t>(((5 - i) * a0 + i * a1) / 5);
    a[6] = 0;
    a[7] = 255;
  }
  return a;
}

std::array<uint32_t, 3> Widen565(uint32_t colour) {
  return {((colour >> 11) & 0x1F) * 255 / 31, ((colour >> 5) & 0x3F) * 255 / 63, (colour & 0x1F) * 255 / 31};
}

}  // namespace

std::optional<Image> DecodeDxt5(std::span<const uint8_t> dds) {
  if (dds.size() < kHeaderSize || std::memcmp(dds.data(), "DDS ", 4) != 0 || Le32(dds, 4) != 124) return std::nullopt;
  const uint32_t height = Le32(dds, 12);
  const uint32_t width = Le32(dds, 16);
  if (height < 1 || height > kMaxSide || width < 1 || width > kMaxSide) return std::nullopt;
  if (Le32(dds, 24) != 0 || Le32(dds, 28) > 1 || Le32(dds, 76) != 32 || Le32(dds, 80) != 4 ||
      std::memcmp(dds.data() + 84, "DXT5", 4) != 0 || Le32(dds, 112) != 0) {
    return std::nullopt;
  }
  if (uint64_t{width} * height > kMaxPixels) return std::nullopt;
  const uint32_t columns = (width + 3) / 4;
  const uint32_t rows = (height + 3) / 4;
  if (dds.size() != kHeaderSize + uint64_t{16} * columns * rows) return std::nullopt;
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.assign(size_t{width} * height * 4, 0);
  const uint8_t* block = dds.data() + kHeaderSize;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < columns; ++c, block += 16) {
      const std::array<uint8_t, 8> alpha = AlphaTable(block[0], block[1]);
      uint64_t alpha_bits = 0;
      for (int i = 0; i < 6; ++i) alpha_bits |= uint64_t{block[2 + i]} << (8 * i);
      const auto c0 = Widen565(uint32_t{block[8]} | (uint32_t{block[9]} << 8));
      const auto c1 = Widen565(uint32_t{block[10]} | (uint32_t{block[11]} << 8));
      std::array<std::array<uint8_t, 3>, 4> colours{};
      for (int ch = 0; ch < 3; ++ch) {
        colours[0][ch] = static_cast<uint8_t>(c0[ch]);
        colours[1][ch] = static_cast<uint8_t>(c1[ch]);
        colours[2][ch] = static_cast<uint8_t>((2 * c0[ch] + c1[ch]) / 3);
        colours[3][ch] = static_cast<uint8_t>((c0[ch] + 2 * c1[ch]) / 3);
      }
      const uint32_t colour_bits = uint32_t{block[12]} | (uint32_t{block[13]} << 8) | (uint32_t{block[14]} << 16) |
                                   (uint32_t{block[15]} << 24);
      for (uint32_t k = 0; k < 16; ++k) {
        const uint32_t x = 4 * c + k % 4;
        const uint32_t y = 4 * r + k / 4;
        if (x >= width || y >= height) continue;
        uint8_t* pixel = image.rgba.data() + (size_t{y} * width + x) * 4;
        const auto& colour = colours[(colour_bits >> (2 * k)) & 3];
        pixel[0] = colour[0];
        pixel[1] = colour[1];
        pixel[2] = colour[2];
        pixel[3] = alpha[(alpha_bits >> (3 * k)) & 7];
      }
    }
  }
  return image;
}

}  // namespace quenmark::menu::game_logo

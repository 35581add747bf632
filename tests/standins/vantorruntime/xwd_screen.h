// Test helper: the pixels of an X screen dumped by `xwd -root`. The dump is a
// header of big-endian 32-bit fields (its size first), 12-byte colour entries,
// then rows of 24- or 32-bit pixels in the byte order and colour masks the
// header gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantor::test {

struct XwdPixel {
  int r = -1, g = -1, b = -1;
};

struct XwdScreen {
  int width = 0, height = 0;
  std::vector<XwdPixel> pixels;
  bool ok() const { return width > 0 && height > 0; }
  // {-1, -1, -1} outside the screen.
  XwdPixel At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {};
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
};

// An empty screen when the dump is short or not of 24- or 32-bit pixels.
inline XwdScreen ReadXwdScreen(const std::string& bytes) {
  const auto field = [&](std::size_t index) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + index * 4;
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  };
  XwdScreen screen;
  if (bytes.size() < 100) return screen;
  const std::uint32_t header = field(0), width = field(4), height = field(5), byte_order = field(7);
  const std::uint32_t bits_per_pixel = field(11), row_bytes = field(12);
  const std::uint32_t masks[3] = {field(14), field(15), field(16)};
  const std::size_t start = std::size_t{header} + std::size_t{field(19)} * 12;
  const std::size_t pixel_bytes = bits_per_pixel / 8;
  if ((bits_per_pixel != 24 && bits_per_pixel != 32) || width == 0 || height == 0 ||
      bytes.size() < start + std::size_t{row_bytes} * height || row_bytes < width * pixel_bytes) {
    return screen;
  }
  const auto channel = [](std::uint32_t pixel, std::uint32_t mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<int>((pixel >> shift) & mask);
  };
  screen.width = static_cast<int>(width);
  screen.height = static_cast<int>(height);
  screen.pixels.reserve(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const unsigned char*>(bytes.data()) + start + std::size_t{y} * row_bytes;
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = row + x * pixel_bytes;
      std::uint32_t pixel = 0;
      for (std::size_t i = 0; i < pixel_bytes; ++i) {
        const std::size_t shift = byte_order == 0 ? i : pixel_bytes - 1 - i;  // 0: least significant first
        pixel |= std::uint32_t{p[i]} << (8 * shift);
      }
      screen.pixels.push_back({channel(pixel, masks[0]), channel(pixel, masks[1]), channel(pixel, masks[2])});
    }
  }
  return screen;
}

}  // namespace vantor::test

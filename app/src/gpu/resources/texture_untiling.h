#pragma once
// Copying one texture level out of guest memory into packed linear rows,
// undoing the GPU's tiled order and the data's byte order.

#include <cstdint>
#include <vector>

namespace gpu {

struct UntileJob {
  const std::uint8_t* source = nullptr;
  std::uint32_t source_size = 0;
  std::uint32_t pitch_elements = 0;  // tiled addressing
  std::uint32_t row_pitch = 0;       // linear addressing, bytes
  std::uint32_t tiled = 0;
  std::uint32_t endian = 0;    // 0 none, 1 8-in-16, 2 8-in-32, 3 16-in-32
  std::uint32_t x_offset = 0;  // elements (packed mip tail)
  std::uint32_t y_offset = 0;
  std::uint32_t width = 0;  // elements per output row
  std::uint32_t height = 0;
  std::uint32_t element_bytes = 0;  // 1, 2, 4, 8 or 16
};

std::uint32_t TiledOffset2DOuter(std::uint32_t y, std::uint32_t pitch, std::uint32_t log2_bytes);
std::uint32_t TiledOffset2DInner(std::uint32_t x, std::uint32_t y, std::uint32_t log2_bytes,
                                 std::uint32_t outer);
std::uint32_t CeilLog2(std::uint32_t n);

// False when an element would be read past the source size.
bool UntileTexture(const UntileJob& job, std::vector<std::uint8_t>& out);

}  // namespace gpu

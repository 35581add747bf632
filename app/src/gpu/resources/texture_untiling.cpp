#include "gpu/resources/texture_untiling.h"

#include <algorithm>
#include <cstring>

namespace gpu {
namespace {

void Swap8In16(std::uint8_t* bytes, std::uint32_t count) {
  for (std::uint32_t i = 0; i + 1 < count; i += 2) std::swap(bytes[i], bytes[i + 1]);
}

void Swap8In32(std::uint8_t* bytes, std::uint32_t count) {
  for (std::uint32_t i = 0; i + 3 < count; i += 4) {
    std::swap(bytes[i], bytes[i + 3]);
    std::swap(bytes[i + 1], bytes[i + 2]);
  }
}

void Swap16In32(std::uint8_t* bytes, std::uint32_t count) {
  for (std::uint32_t i = 0; i + 3 < count; i += 4) {
    std::swap(bytes[i], bytes[i + 2]);
    std::swap(bytes[i + 1], bytes[i + 3]);
  }
}

}  // namespace

std::uint32_t TiledOffset2DOuter(std::uint32_t y, std::uint32_t pitch, std::uint32_t log2_bytes) {
  const std::uint32_t macro = ((y / 32) * (pitch / 32)) << (log2_bytes + 7);
  const std::uint32_t micro = ((y & 6) << 2) << log2_bytes;
  return macro + ((micro & ~15u) << 1) + (micro & 15) + ((y & 8) << (log2_bytes + 3)) + ((y & 1) << 4);
}

std::uint32_t TiledOffset2DInner(std::uint32_t x, std::uint32_t y, std::uint32_t log2_bytes,
                                 std::uint32_t outer) {
  const std::uint32_t macro = (x / 32) << (log2_bytes + 7);
  const std::uint32_t micro = (x & 7) << log2_bytes;
  const std::uint32_t offset = outer + macro + ((micro & ~15u) << 1) + (micro & 15);
  return ((offset & ~511u) << 3) + ((offset & 448) << 2) + (offset & 63) + ((y & 16) << 7) +
         (((((y & 8) >> 2) + (x >> 3)) & 3) << 6);
}

std::uint32_t CeilLog2(std::uint32_t n) {
  std::uint32_t k = 0;
  while (k < 32 && (std::uint64_t{1} << k) < n) ++k;
  return k;
}

namespace {

// The element loop for one element size and swap mode; `bytes` is the
// compile-time size when Bytes is nonzero.
template <std::uint32_t Bytes, std::uint32_t Swap>
bool UntileRows(const UntileJob& job, std::uint32_t bytes, std::uint8_t* next) {
  if constexpr (Bytes != 0) bytes = Bytes;
  const std::uint32_t b = CeilLog2(bytes);
  const std::uint32_t align = ~((1u << b) - 1);
  for (std::uint32_t i = 0; i < job.height; ++i) {
    const std::uint32_t y = i + job.y_offset;
    const std::uint32_t outer = job.tiled ? TiledOffset2DOuter(y, job.pitch_elements, b) : 0;
    const std::uint64_t row = std::uint64_t{y} * job.row_pitch;
    for (std::uint32_t j = 0; j < job.width; ++j) {
      const std::uint32_t x = j + job.x_offset;
      const std::uint64_t position = job.tiled ? (TiledOffset2DInner(x, y, b, outer) & align)
                                               : row + std::uint64_t{bytes} * x;
      if (position + bytes > job.source_size) return false;
      std::memcpy(next, job.source + position, bytes);
      if constexpr (Swap == 1) Swap8In16(next, bytes);
      if constexpr (Swap == 2) Swap8In32(next, bytes);
      if constexpr (Swap == 3) Swap16In32(next, bytes);
      next += bytes;
    }
  }
  return true;
}

template <std::uint32_t Bytes>
bool UntileWithSwap(const UntileJob& job, std::uint32_t swap, std::uint8_t* next) {
  switch (swap) {
    case 1:
      return UntileRows<Bytes, 1>(job, job.element_bytes, next);
    case 2:
      return UntileRows<Bytes, 2>(job, job.element_bytes, next);
    case 3:
      return UntileRows<Bytes, 3>(job, job.element_bytes, next);
    default:
      return UntileRows<Bytes, 0>(job, job.element_bytes, next);
  }
}

}  // namespace

bool UntileTexture(const UntileJob& job, std::vector<std::uint8_t>& out) {
  const std::uint32_t bytes = job.element_bytes;
  std::uint32_t swap = job.endian;
  if (bytes == 1) swap = 0;
  if (bytes == 2) swap = job.endian == 1 ? 1 : 0;
  out.resize(std::size_t{bytes} * job.width * job.height);
  std::uint8_t* next = out.data();
  switch (bytes) {
    case 1:
      return UntileWithSwap<1>(job, swap, next);
    case 2:
      return UntileWithSwap<2>(job, swap, next);
    case 4:
      return UntileWithSwap<4>(job, swap, next);
    case 8:
      return UntileWithSwap<8>(job, swap, next);
    case 16:
      return UntileWithSwap<16>(job, swap, next);
    default:
      return UntileWithSwap<0>(job, swap, next);
  }
}

}  // namespace gpu

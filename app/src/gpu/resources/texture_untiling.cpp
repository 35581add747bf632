#include "gpu/resources/texture_untiling.h"

#include <algorithm>
#include <cstring>

#include <vantor/memory.h>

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

// The swap of one packed row (or piece of one) from `source` into
// `destination`: byte reversals of 16- and 32-bit words through the runtime's
// vectorised copies, the exchange of 16-bit halves as whole words.
void CopySwapped(std::uint8_t* destination, const std::uint8_t* source, std::size_t bytes, std::uint32_t swap) {
  // A zero-width level has no row: its (empty) output may have no storage.
  if (bytes == 0) return;
  switch (swap) {
    case 1:
      vantor::memory::copy_and_swap_16_unaligned(destination, source, bytes / 2);
      break;
    case 2:
      vantor::memory::copy_and_swap_32_unaligned(destination, source, bytes / 4);
      break;
    case 3:
      for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, source + i, 4);
        word = (word >> 16) | (word << 16);
        std::memcpy(destination + i, &word, 4);
      }
      break;
    default:
      std::memcpy(destination, source, bytes);
      break;
  }
}

// Linear rows: one bound check and one (swapping) copy per row.
bool CopyLinearRows(const UntileJob& job, std::uint32_t swap, std::uint8_t* next) {
  const std::size_t row_bytes = std::size_t{job.element_bytes} * job.width;
  if (row_bytes == 0) return true;  // nothing to read, whatever the source holds
  for (std::uint32_t i = 0; i < job.height; ++i) {
    const std::uint64_t start =
        std::uint64_t{i + job.y_offset} * job.row_pitch + std::uint64_t{job.element_bytes} * job.x_offset;
    if (job.width != 0 && start + row_bytes > job.source_size) return false;
    CopySwapped(next, job.source + start, row_bytes, swap);
    next += row_bytes;
  }
  return true;
}

// Whole bands of 32 rows of whole 32 x 32 macro tiles, from 4-byte elements
// up. A macro tile is one block of 1024 elements in the source, and the
// offsets of its elements from the block's start are the same in every tile
// of the band, so the band takes them once; each block is swapped as a whole
// by one vectorised copy into a piece on the stack (the swap is the same
// for every word wherever it lies) and its rows are copied out 16 bytes at a
// time. The source is read in its own order, block after block.
template <std::uint32_t Bytes>
bool UntileWholeTiles(const UntileJob& job, std::uint32_t swap, std::uint8_t* out) {
  static_assert(Bytes >= 4 && Bytes <= 16);
  constexpr std::uint32_t b = Bytes == 4 ? 2 : Bytes == 8 ? 3 : 4;
  constexpr std::uint32_t tile_bytes = 1024 * Bytes;
  constexpr std::uint32_t runs = 32 * Bytes / 16;  // 16-byte runs in a row of a tile
  alignas(32) std::uint8_t piece[tile_bytes];
  std::uint32_t offsets[32][runs];
  const std::size_t row_bytes = std::size_t{Bytes} * job.width;
  for (std::uint32_t band = 0; band < job.height; band += 32) {
    const std::uint32_t y0 = job.y_offset + band;
    std::uint32_t base = 0, reach = 0;
    for (std::uint32_t r = 0; r < 32; ++r) {
      const std::uint32_t outer = TiledOffset2DOuter(y0 + r, job.pitch_elements, b);
      if (r == 0) base = TiledOffset2DInner(0, y0, b, outer) & ~(tile_bytes - 1);
      for (std::uint32_t i = 0; i < runs; ++i) {
        offsets[r][i] = (TiledOffset2DInner(i * 16 / Bytes, y0 + r, b, outer) & ~(Bytes - 1)) - base;
        reach = std::max(reach, offsets[r][i] + 16);
      }
    }
    for (std::uint32_t x = 0; x < job.width; x += 32) {
      const std::uint64_t start = base + std::uint64_t{(x + job.x_offset) / 32} * tile_bytes;
      if (start + reach > job.source_size) return false;
      const std::uint8_t* block = job.source + start;
      if (swap != 0) {
        CopySwapped(piece, block, reach, swap);
        block = piece;
      }
      std::uint8_t* row = out + std::size_t{band} * row_bytes + std::size_t{x} * Bytes;
      for (std::uint32_t r = 0; r < 32; ++r, row += row_bytes) {
        for (std::uint32_t i = 0; i < runs; ++i) std::memcpy(row + 16 * i, block + offsets[r][i], 16);
      }
    }
  }
  return true;
}

// Tiled rows, element size a power of two up to 16 bytes. Within a tile row
// the elements of an aligned run of 16 bytes (8 for 1-byte elements) lie
// next to each other in the source, so a row is gathered a run at a time,
// into the output when nothing is swapped, else into a piece on the stack
// that one vectorised copy swaps into the output.
template <std::uint32_t Bytes>
bool GatherTiledRows(const UntileJob& job, std::uint32_t swap, std::uint8_t* next) {
  constexpr std::uint32_t bytes = Bytes;
  constexpr std::uint32_t b = Bytes == 1 ? 0 : Bytes == 2 ? 1 : Bytes == 4 ? 2 : Bytes == 8 ? 3 : 4;
  constexpr std::uint32_t run_bytes = bytes == 1 ? 8 : 16;
  constexpr std::uint32_t run = run_bytes / bytes;
  constexpr std::uint32_t kPieceBytes = 4096;
  alignas(32) std::uint8_t piece[kPieceBytes];
  // From 4-byte elements up, the 32 elements of a row of one macro tile lie
  // at the same offsets from the tile's first element in every macro tile of
  // the row (the macro tile's own offset only adds bits above the ones the
  // address swizzle mixes), so each row takes those offsets once.
  constexpr bool whole_tiles = b >= 2;
  constexpr std::uint32_t tile_runs = 32 / run;
  std::uint32_t tile_offsets[tile_runs];
  std::uint32_t tile_reach = 0;  // the end of the furthest run past the tile's first element
  for (std::uint32_t i = 0; i < job.height; ++i) {
    const std::uint32_t y = i + job.y_offset;
    const std::uint32_t outer = TiledOffset2DOuter(y, job.pitch_elements, b);
    if (whole_tiles) {
      const std::uint32_t first = TiledOffset2DInner(0, y, b, outer) & ~(bytes - 1);
      tile_reach = 0;
      for (std::uint32_t r = 0; r < tile_runs; ++r) {
        tile_offsets[r] = (TiledOffset2DInner(r * run, y, b, outer) & ~(bytes - 1)) - first;
        tile_reach = std::max(tile_reach, tile_offsets[r] + 16);
      }
    }
    std::uint32_t j = 0;
    while (j < job.width) {
      // A run never straddles two pieces.
      std::uint8_t* const start = swap != 0 ? piece : next;
      std::uint8_t* into = start;
      const std::uint32_t piece_end = std::min(job.width, j + kPieceBytes / bytes);
      while (j < piece_end) {
        const std::uint32_t x = j + job.x_offset;
        const std::uint32_t position = TiledOffset2DInner(x, y, b, outer) & ~(bytes - 1);
        // A tile whose runs wrap past 4 GiB takes the run-by-run checks below.
        if (whole_tiles && (x & 31) == 0 && j + 32 <= piece_end && position <= ~tile_reach) {
          if (std::uint64_t{position} + tile_reach > job.source_size) return false;
          for (std::uint32_t r = 0; r < tile_runs; ++r) {
            std::memcpy(into + 16 * r, job.source + position + tile_offsets[r], 16);
          }
          into += 16 * tile_runs;
          j += 32;
          continue;
        }
        if ((x & (run - 1)) == 0 && j + run <= piece_end) {
          if (std::uint64_t{position} + run_bytes > job.source_size) return false;
          // Fixed sizes, so that each run is two or one plain moves.
          if constexpr (run_bytes == 16) {
            std::memcpy(into, job.source + position, 16);
          } else {
            std::memcpy(into, job.source + position, 8);
          }
          into += run_bytes;
          j += run;
        } else {
          if (std::uint64_t{position} + bytes > job.source_size) return false;
          std::memcpy(into, job.source + position, bytes);
          into += bytes;
          ++j;
        }
      }
      const auto length = static_cast<std::size_t>(into - start);
      if (swap != 0) CopySwapped(next, piece, length, swap);
      next += length;
    }
  }
  return true;
}

}  // namespace

bool UntileTexture(const UntileJob& job, std::vector<std::uint8_t>& out) {
  const std::uint32_t bytes = job.element_bytes;
  std::uint32_t swap = job.endian;
  if (bytes == 1) swap = 0;
  if (bytes == 2) swap = job.endian == 1 ? 1 : 0;
  out.resize(std::size_t{bytes} * job.width * job.height);
  std::uint8_t* next = out.data();
  const bool power_of_two = bytes != 0 && bytes <= 16 && (bytes & (bytes - 1)) == 0;
  if (!job.tiled && power_of_two) return CopyLinearRows(job, swap, next);
  if (job.tiled && power_of_two) {
    // Levels of whole macro tiles (not the packed mip tail's small ones).
    const bool whole_tiles = job.x_offset % 32 == 0 && job.y_offset % 32 == 0 && job.width % 32 == 0 &&
                             job.height % 32 == 0 && job.width != 0 && job.height != 0 &&
                             job.pitch_elements % 32 == 0;
    switch (bytes) {
      case 1:
        return GatherTiledRows<1>(job, swap, next);
      case 2:
        return GatherTiledRows<2>(job, swap, next);
      case 4:
        return whole_tiles ? UntileWholeTiles<4>(job, swap, next) : GatherTiledRows<4>(job, swap, next);
      case 8:
        return whole_tiles ? UntileWholeTiles<8>(job, swap, next) : GatherTiledRows<8>(job, swap, next);
      default:
        return whole_tiles ? UntileWholeTiles<16>(job, swap, next) : GatherTiledRows<16>(job, swap, next);
    }
  }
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

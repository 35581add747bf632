// The untiler's row copies (linear rows in one swapping copy, tiled rows a
// 16-byte run at a time with the swap done on whole pieces) against the
// element-at-a-time loop they replaced, kept here: the same bytes and the
// same answer over element sizes, byte orders, widths, offsets and source
// bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "gpu/resources/texture_untiling.h"

namespace {

// The loop as it was: one element at a time, its bytes swapped in place.
bool UntileByElement(const gpu::UntileJob& job, std::vector<std::uint8_t>& out) {
  const std::uint32_t bytes = job.element_bytes;
  std::uint32_t swap = job.endian;
  if (bytes == 1) swap = 0;
  if (bytes == 2) swap = job.endian == 1 ? 1 : 0;
  out.resize(std::size_t{bytes} * job.width * job.height);
  std::uint8_t* next = out.data();
  const std::uint32_t b = gpu::CeilLog2(bytes);
  const std::uint32_t align = ~((1u << b) - 1);
  for (std::uint32_t i = 0; i < job.height; ++i) {
    const std::uint32_t y = i + job.y_offset;
    const std::uint32_t outer = job.tiled ? gpu::TiledOffset2DOuter(y, job.pitch_elements, b) : 0;
    const std::uint64_t row = std::uint64_t{y} * job.row_pitch;
    for (std::uint32_t j = 0; j < job.width; ++j) {
      const std::uint32_t x = j + job.x_offset;
      const std::uint64_t position = job.tiled ? (gpu::TiledOffset2DInner(x, y, b, outer) & align)
                                               : row + std::uint64_t{bytes} * x;
      if (position + bytes > job.source_size) return false;
      std::memcpy(next, job.source + position, bytes);
      for (std::uint32_t k = 0; swap == 1 && k + 1 < bytes; k += 2) std::swap(next[k], next[k + 1]);
      for (std::uint32_t k = 0; swap == 2 && k + 3 < bytes; k += 4) {
        std::swap(next[k], next[k + 3]);
        std::swap(next[k + 1], next[k + 2]);
      }
      for (std::uint32_t k = 0; swap == 3 && k + 3 < bytes; k += 4) {
        std::swap(next[k], next[k + 2]);
        std::swap(next[k + 1], next[k + 3]);
      }
      next += bytes;
    }
  }
  return true;
}

TEST(UntileFastPath, GivesTheBytesOfTheElementLoopForEverySizeOrderAndShape) {
  struct Shape {
    std::uint32_t pitch, x_offset, y_offset, width, height;
  };
  // Narrow, unaligned, wider than one piece of the row, whole macro tiles at
  // an offset, and rows of the bench's 1024 x 1024 level.
  const Shape shapes[] = {{32, 0, 0, 1, 1},    {64, 3, 17, 40, 9},     {128, 8, 0, 120, 33},
                          {512, 5, 2, 300, 4}, {128, 32, 64, 64, 64}, {1024, 0, 0, 1024, 64}};
  for (const std::uint32_t bytes : {1u, 2u, 4u, 8u, 16u, 3u, 12u}) {
    for (std::uint32_t endian = 0; endian < 4; ++endian) {
      for (std::uint32_t tiled = 0; tiled < 2; ++tiled) {
        for (const Shape& shape : shapes) {
          if (tiled && (bytes & (bytes - 1)) != 0) continue;  // tiles hold power-of-two elements
          SCOPED_TRACE(testing::Message() << bytes << " bytes, endian " << endian << ", tiled " << tiled
                                          << ", width " << shape.width << " at " << shape.x_offset);
          const std::uint32_t row_pitch = (shape.pitch + 7) * bytes;
          std::vector<std::uint8_t> source(std::size_t{shape.pitch} * (shape.y_offset + shape.height + 32) * bytes * 2);
          for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
          gpu::UntileJob job{source.data(), static_cast<std::uint32_t>(source.size()), shape.pitch, row_pitch, tiled,
                             endian, shape.x_offset, shape.y_offset, shape.width, shape.height, bytes};
          std::vector<std::uint8_t> want, got;
          ASSERT_TRUE(UntileByElement(job, want));
          ASSERT_TRUE(gpu::UntileTexture(job, got));
          EXPECT_EQ(got, want);
          // The smallest source the element loop accepts is accepted, with the
          // same bytes; one byte less is refused by both.
          std::uint32_t refused = 0, accepted = job.source_size;
          while (refused + 1 < accepted) {
            job.source_size = (refused + accepted) / 2;
            (UntileByElement(job, want) ? accepted : refused) = job.source_size;
          }
          job.source_size = accepted;
          ASSERT_TRUE(UntileByElement(job, want));
          EXPECT_TRUE(gpu::UntileTexture(job, got));
          EXPECT_EQ(got, want);
          job.source_size = accepted - 1;
          EXPECT_FALSE(gpu::UntileTexture(job, got));
        }
      }
    }
  }
}

// A level of width 0 has no bytes; its output vector (and the source, when
// empty) has no storage, and no copy may be handed that null address, even
// for nothing.
TEST(UntileFastPath, AZeroWidthLevelGivesNoBytes) {
  std::vector<std::uint8_t> source(4096, 0x5A);
  for (const bool tiled : {false, true}) {
    for (std::uint32_t endian = 0; endian < 4; ++endian) {
      gpu::UntileJob job{source.data(), static_cast<std::uint32_t>(source.size()), 32, 128, tiled, endian, 0, 0, 0, 4, 4};
      std::vector<std::uint8_t> out;
      EXPECT_TRUE(gpu::UntileTexture(job, out)) << tiled << " " << endian;
      EXPECT_TRUE(out.empty());
      // Nor an empty source, at an offset.
      job = gpu::UntileJob{nullptr, 0, 32, 128, tiled, endian, 3, 5, 0, 4, 4};
      EXPECT_TRUE(gpu::UntileTexture(job, out)) << tiled << " " << endian;
      EXPECT_TRUE(out.empty());
    }
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vantor/byte_order.h"
#include "vantor/memory.h"

namespace vantor {
namespace {

TEST(ByteOrder, LoadsAndStoresBigEndian) {
  uint8_t bytes[9] = {0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // Unaligned on purpose: guest records are not always aligned.
  EXPECT_EQ(load_and_swap<uint16_t>(bytes + 1), 0x0123u);
  EXPECT_EQ(load_and_swap<uint32_t>(bytes + 1), 0x01234567u);
  EXPECT_EQ(load_and_swap<uint64_t>(bytes + 1), 0x0123456789ABCDEFull);
  store_and_swap<uint32_t>(bytes + 1, 0xDEADBEEFu);
  EXPECT_EQ(bytes[1], 0xDE);
  EXPECT_EQ(bytes[4], 0xEF);

  uint8_t float_bytes[4];
  store_and_swap<float>(float_bytes, 1.0f);
  EXPECT_EQ(float_bytes[0], 0x3F);
  EXPECT_EQ(float_bytes[1], 0x80);
  EXPECT_EQ(load_and_swap<float>(float_bytes), 1.0f);

  be<uint32_t> value = 0x11223344u;
  uint8_t raw[4];
  std::memcpy(raw, &value, 4);
  EXPECT_EQ(raw[0], 0x11);
  EXPECT_EQ(static_cast<uint32_t>(value), 0x11223344u);
}

// Each copy against a byte-by-byte reference, aligned and at an odd offset.
TEST(ByteOrder, CopyAndSwapMatchesReference) {
  struct Case {
    size_t width;
    void (*aligned)(void*, const void*, size_t);
    void (*unaligned)(void*, const void*, size_t);
  };
  const Case cases[] = {
      {2, memory::copy_and_swap_16_aligned, memory::copy_and_swap_16_unaligned},
      {4, memory::copy_and_swap_32_aligned, memory::copy_and_swap_32_unaligned},
      {8, memory::copy_and_swap_64_aligned, memory::copy_and_swap_64_unaligned},
  };
  for (const Case& c : cases) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{33}}) {
      SCOPED_TRACE(testing::Message() << "width " << c.width << " count " << count);
      alignas(16) uint8_t source[8 * 40 + 1];
      for (size_t i = 0; i < sizeof(source); ++i) {
        source[i] = static_cast<uint8_t>(i * 7 + 3);
      }
      std::vector<uint8_t> expected(c.width * count);
      for (size_t e = 0; e < count; ++e) {
        for (size_t b = 0; b < c.width; ++b) {
          expected[e * c.width + b] = source[1 + e * c.width + (c.width - 1 - b)];
        }
      }
      alignas(16) uint8_t out[8 * 40 + 1] = {};
      c.unaligned(out + 1, source + 1, count);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out + 1));
      for (size_t e = 0; e < count; ++e) {
        for (size_t b = 0; b < c.width; ++b) {
          expected[e * c.width + b] = source[e * c.width + (c.width - 1 - b)];
        }
      }
      c.aligned(out, source, count);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out));
    }
  }
}

}  // namespace
}  // namespace vantor

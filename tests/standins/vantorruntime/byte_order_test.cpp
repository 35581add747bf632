/*
 * Checks that big-endian loads, stores and the be<> wrapper give the right bytes, and that the
 * byte-swapping block copies reverse each element without touching memory around it. The copies
 * are compared with an expected buffer built one byte at a time. A short test covers a few counts;
 * a longer one runs each code path the CPU offers over many lengths and offsets. Both take their
 * function pairs from one table, keyed by element width.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vantor/byte_order.h"
#include "vantor/memory.h"

namespace vantor {
namespace {

TEST(ByteOrder, LoadsAndStoresBigEndian) {
  // The leading zero is padding, so that bytes + 1 starts the value at an odd offset in the array.
  uint8_t bytes[9] = {0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // Unaligned on purpose: guest records are not always aligned.
  EXPECT_EQ(load_and_swap<uint16_t>(bytes + 1), 0x0123u);
  EXPECT_EQ(load_and_swap<uint32_t>(bytes + 1), 0x01234567u);
  EXPECT_EQ(load_and_swap<uint64_t>(bytes + 1), 0x0123456789ABCDEFull);
  // Big-endian order puts the high byte first: 0xDE lands in bytes[1] and 0xEF, the last of the
  // four, in bytes[4].
  store_and_swap<uint32_t>(bytes + 1, 0xDEADBEEFu);
  EXPECT_EQ(bytes[1], 0xDE);
  EXPECT_EQ(bytes[4], 0xEF);

  uint8_t float_bytes[4];
  // 1.0f has the IEEE 754 bits 0x3F800000, so the first two bytes stored are 0x3F and 0x80.
  store_and_swap<float>(float_bytes, 1.0f);
  EXPECT_EQ(float_bytes[0], 0x3F);
  EXPECT_EQ(float_bytes[1], 0x80);
  EXPECT_EQ(load_and_swap<float>(float_bytes), 1.0f);

  be<uint32_t> value = 0x11223344u;
  uint8_t raw[4];
  // The raw bytes are copied out because a plain read of value converts back to native order and
  // would hide how it is stored.
  std::memcpy(raw, &value, 4);
  EXPECT_EQ(raw[0], 0x11);
  EXPECT_EQ(static_cast<uint32_t>(value), 0x11223344u);
}

// The byte-swapping copies by element width.
struct SwapCopies {
  // Element size in bytes. The last argument of both functions counts elements, not bytes, so a
  // call moves width * count bytes.
  size_t width;
  void (*aligned)(void*, const void*, size_t);
  void (*unaligned)(void*, const void*, size_t);
};
const SwapCopies kSwapCopies[] = {
    {2, memory::copy_and_swap_16_aligned, memory::copy_and_swap_16_unaligned},
    {4, memory::copy_and_swap_32_aligned, memory::copy_and_swap_32_unaligned},
    {8, memory::copy_and_swap_64_aligned, memory::copy_and_swap_64_unaligned},
};

// Each copy against a byte-by-byte reference, aligned and at an odd offset.
TEST(ByteOrder, CopyAndSwapMatchesReference) {
  for (const SwapCopies& c : kSwapCopies) {
    // The counts cover an empty copy, one element, a short run and one element past 32. The
    // largest takes 33 * 8 = 264 bytes and fits the 321-byte buffers, odd offset included.
    for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{33}}) {
      SCOPED_TRACE(testing::Message() << "width " << c.width << " count " << count);
      alignas(16) uint8_t source[8 * 40 + 1];
      for (size_t i = 0; i < sizeof(source); ++i) {
        source[i] = static_cast<uint8_t>(i * 7 + 3);
      }
      std::vector<uint8_t> expected(c.width * count);
      for (size_t e = 0; e < count; ++e) {
        for (size_t b = 0; b < c.width; ++b) {
          // Reverses the bytes inside one element. With width 4, e = 1 and b = 0 this takes
          // source[1 + 4 + 3], the last byte of the second element.
          expected[e * c.width + b] = source[1 + e * c.width + (c.width - 1 - b)];
        }
      }
      alignas(16) uint8_t out[8 * 40 + 1] = {};
      c.unaligned(out + 1, source + 1, count);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out + 1));
      // The reference is built again without the odd offset, since the aligned copy reads from the
      // start of source.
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

// Every form the CPU has, and the copies themselves, against the reference at
// every source and destination offset within 32 bytes and at lengths that end
// in each part of the vector loops (whole 128-byte blocks, single vectors,
// a 16-byte half and an odd tail); nothing outside the destination changes.
TEST(ByteOrder, EveryCopyAndSwapFormWritesTheSameBytes) {
  using memory::CopyAndSwapPath;
  const CopyAndSwapPath paths[] = {CopyAndSwapPath::kPlain, CopyAndSwapPath::kSsse3, CopyAndSwapPath::kAvx2};
  EXPECT_TRUE(memory::CopyAndSwapPathAvailable(CopyAndSwapPath::kPlain));
  // The path picked for normal use must be one that this CPU can run.
  EXPECT_TRUE(memory::CopyAndSwapPathAvailable(memory::SelectedCopyAndSwapPath()));
  // Bytes of filler kept behind the destination, so that a vector store running past the end shows
  // up.
  constexpr size_t kGuard = 40;
  const size_t lengths[] = {0, 1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 127, 128, 129, 200, 511, 1031};
  std::vector<uint8_t> source(1100 * 8 + 2 * kGuard);
  // i * 131 alone repeats every 256 bytes as a byte value. The (i >> 8) term shifts each 256-byte
  // block by 7, so a copy taken from the wrong block does not match by chance.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + (i >> 8) * 7 + 1);
  for (const SwapCopies& copies : kSwapCopies) {
    for (const size_t count : lengths) {
      const size_t bytes = count * copies.width;
      for (size_t in_offset = 0; in_offset < 32; ++in_offset) {
        std::vector<uint8_t> expected(bytes);
        for (size_t e = 0; e < count; ++e) {
          for (size_t b = 0; b < copies.width; ++b) {
            expected[e * copies.width + b] = source[in_offset + e * copies.width + (copies.width - 1 - b)];
          }
        }
        // A source offset divisible by 8 is paired with all 32 destination offsets, the others
        // with 0, 7, 14, 21 and 28, which keeps the number of runs down.
        for (size_t out_offset = 0; out_offset < 32; out_offset += (in_offset % 8 == 0 ? 1 : 7)) {
          // Runs one copy into a fresh buffer filled with 0xEE and compares the result and the
          // filler on both sides. It returns false on a mismatch so that the caller can stop.
          const auto check = [&](const char* form, auto&& copy) {
            std::vector<uint8_t> out(bytes + out_offset + kGuard, 0xEE);
            copy(out.data() + out_offset, source.data() + in_offset);
            const bool same = std::equal(expected.begin(), expected.end(), out.begin() + out_offset) &&
                              std::all_of(out.begin(), out.begin() + out_offset, [](uint8_t b) { return b == 0xEE; }) &&
                              std::all_of(out.begin() + out_offset + bytes, out.end(),
                                          [](uint8_t b) { return b == 0xEE; });
            EXPECT_TRUE(same) << form << ": width " << copies.width << " count " << count << " offsets "
                              << in_offset << "/" << out_offset;
            return same;
          };
          for (const CopyAndSwapPath path : paths) {
            // A path the CPU lacks is skipped, as its instructions would fault.
            if (!memory::CopyAndSwapPathAvailable(path)) continue;
            if (!check("path", [&](uint8_t* out, const uint8_t* in) {
                  memory::copy_and_swap_through(path, copies.width, out, in, count);
                })) {
              // One mismatch ends the test; going on could print thousands of similar failures.
              return;
            }
          }
          if (!check("unaligned", [&](uint8_t* out, const uint8_t* in) { copies.unaligned(out, in, count); })) return;
          // The aligned form is called just where both offsets are multiples of the width. For
          // width 4 the pair 8/28 qualifies and 8/14 does not.
          if (in_offset % copies.width == 0 && out_offset % copies.width == 0 &&
              !check("aligned", [&](uint8_t* out, const uint8_t* in) { copies.aligned(out, in, count); })) {
            return;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantor

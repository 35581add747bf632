// The device record models: the gamma ramp, and the defaults model writing
// exactly its declared bytes.
#include "gpu/host/device_models.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <sstream>

#include "test_support.h"

namespace gpu {
namespace {

// Checks two models of device bytes: the gamma ramp that GammaRamp builds from GammaTransferTable,
// and the defaults that DefaultsStages writes into a device image. The defaults tests start from
// DeviceImage, compare the image before and after, and accept changes just inside
// DefaultsWrittenRuns. Those runs depend on the helper value that DefaultsStages reports, so it
// must be called first. One gamma test needs python3 on the machine.
TEST(GammaRamp, TheTransferTableAndTheRampEntries) {
  const auto table = GammaTransferTable();
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[1023], 1023);
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LE(table[i - 1], table[i]) << i;
  const auto ramp = GammaRamp(table);
  // Reads one entry as two big-endian 16-bit values. A channel holds 128 entries of 4 bytes, so
  // entry 2 of channel 1 starts at byte 512 + 8 = 520.
  auto entry = [&](int channel, int i) {
    const std::uint8_t* p = ramp.data() + channel * 512 + i * 4;
    return std::pair<int, int>((p[0] << 8) | p[1], (p[2] << 8) | p[3]);
  };
  for (int channel = 0; channel < 3; ++channel) {
    EXPECT_EQ(entry(channel, 0), std::make_pair(0, 64));
    EXPECT_EQ(entry(channel, 1), std::make_pair(192, 256));
    EXPECT_EQ(entry(channel, 2), std::make_pair(384, 448));
    // The values are multiples of 64: 65472 / 64 = 1023, the last transfer value, and 65088 / 64 =
    // 1017.
    EXPECT_EQ(entry(channel, 127), std::make_pair(65088, 65472));
  }
}

// The transfer table written again in Python with every step rounded to
// single precision; the two agree on all 1024 entries within 1.
TEST(GammaRamp, APythonSinglePrecisionRewriteAgrees) {
  // Python computes in double precision, so f packs each intermediate result into 4 bytes and back
  // to round it.
  constexpr const char* kScript =
      "import struct, math\n"
      "f = lambda v: struct.unpack('f', struct.pack('f', v))[0]\n"
      "out = []\n"
      "for i in range(1024):\n"
      "    x = f(i * f(1.0 / 1023.0))\n"
      "    y = f(x * f(0.07739938)) if x <= f(0.04045) else f(f(f(x + f(0.055)) * f(0.94786733)) ** f(2.4))\n"
      "    z = f(y * f(4.5)) if y < f(0.018) else f(f(1.099) * f(y ** f(0.45)) - f(0.099))\n"
      "    out.append(max(0, min(1023, int(f(z * 1023.0 + 0.5)))))\n"
      "print(' '.join(map(str, out)))\n";
  std::string output;
  ASSERT_EQ(incident_tests::RunCommand("python3 -c " + incident_tests::ShellQuote(kScript), output), 0) << output;
  std::istringstream values(output);
  const auto table = GammaTransferTable();
  for (std::size_t i = 0; i < 1024; ++i) {
    int value = -1;
    // Stops at the first missing or unreadable number, so short output cannot pass as agreement.
    ASSERT_TRUE(values >> value) << i;
    EXPECT_LE(std::abs(value - table[i]), 1) << i;
  }
}

// Adds up the lengths, the second member of each run; overlapping runs would be counted twice.
std::size_t Bytes(const std::vector<ByteRun>& runs) {
  std::size_t total = 0;
  for (const auto& run : runs) total += run.second;
  return total;
}

TEST(DefaultsModel, TheModelledSetIs2040BytesIn57RunsAnd2044WithTheHelper) {
  EXPECT_EQ(DefaultsWrittenRuns(0).size(), 57u);
  EXPECT_EQ(Bytes(DefaultsWrittenRuns(0)), 2040u);
  // The helper accounts for 2044 - 2040 = 4 bytes, one 32-bit word.
  EXPECT_EQ(Bytes(DefaultsWrittenRuns(1)), 2044u);
}

// Arbitrary device bytes that meet the stages' preconditions.
std::vector<std::uint8_t> DeviceImage(std::uint32_t seed, std::uint8_t render_flags) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> image(65536, 0);
  // Bytes from 22400 on stay zero. The flags and the rectangle are stored after this fill, which
  // would otherwise overwrite them.
  for (std::size_t i = 0; i < 22400; ++i) image[i] = static_cast<std::uint8_t>(random());
  // Both ends are inclusive: 12432 to 12451 clears 20 bytes.
  auto zero = [&](std::uint32_t first, std::uint32_t last) {
    std::fill(image.begin() + first, image.begin() + last + 1, 0);
  };
  zero(12432, 12451);
  zero(12536, 12639);
  // Keeps each of these 26 bytes within 0 to 7.
  for (std::uint32_t i = 0; i < 26; ++i) image[11916 + i] &= 7;
  image[10940] = render_flags;
  const float rect[4] = {0.0f, 0.0f, 1280.0f, 720.0f};
  for (int i = 0; i < 4; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &rect[i], 4);
    // Stores the most significant byte first: 1280.0f is 0x44A00000, so 44 A0 00 00 lands at 12640
    // + 8 = 12648.
    for (int b = 0; b < 4; ++b) image[12640 + 4 * i + b] = static_cast<std::uint8_t>(bits >> (24 - 8 * b));
  }
  return image;
}

TEST(DefaultsModel, OnlyTheModelledBytesChange) {
  const std::vector<std::uint32_t> rows(121 * 3, 0x12345678u);
  struct Case {
    std::uint8_t render_flags;
    int helper;
  };
  // In these four cases the helper is reported as 1 exactly when bit 0x80 of the flags is clear.
  for (const Case c : {Case{0x80, 0}, Case{0x00, 1}, Case{0x84, 0}, Case{0x40, 1}}) {
    // A stray write that happens to store the value already present goes unseen, and different
    // random images make that unlikely to repeat.
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
      const auto before = DeviceImage(seed, c.render_flags);
      auto after = before;
      int helper = -1;
      // Null means success; otherwise the result is the text of the failed stage, as in the next
      // test.
      ASSERT_EQ(DefaultsStages(after, 0x40010000u, 0x5A, rows, helper), nullptr);
      EXPECT_EQ(helper, c.helper);
      std::set<std::uint32_t> allowed;
      for (const auto& [start, length] : DefaultsWrittenRuns(helper)) {
        for (std::uint32_t i = 0; i < length; ++i) allowed.insert(start + i);
      }
      for (std::uint32_t i = 0; i < after.size(); ++i) {
        if (after[i] != before[i]) {
          EXPECT_TRUE(allowed.count(i)) << "byte " << i << " outside the modelled set";
        }
      }
      if (c.helper == 0) {
        EXPECT_EQ(std::memcmp(after.data() + 10920, before.data() + 10920, 4), 0) << "word 10920 untouched";
      }
    }
  }
}

TEST(DefaultsModel, AScissorOutsideTheRangeOrNotFiniteFails) {
  const std::vector<std::uint32_t> rows(121 * 3, 0);
  // The first two patterns are infinity and a NaN, both not finite; the third is finite but too
  // large.
  for (const std::uint32_t bits : {0x7F800000u, 0x7FC00000u, 0x4A000000u /* 2^21 */}) {
    auto image = DeviceImage(3, 0);
    // Overwrites the third scissor value, which DeviceImage had set to 1280, and leaves the rest
    // of the image valid.
    for (int b = 0; b < 4; ++b) image[12648 + b] = static_cast<std::uint8_t>(bits >> (24 - 8 * b));
    int helper = 0;
    EXPECT_STREQ(DefaultsStages(image, 0x40010000u, 0, rows, helper), "E610-commit");
  }
}

}  // namespace
}  // namespace gpu

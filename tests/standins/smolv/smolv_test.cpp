#include "smolv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;

Words Module(std::uint32_t bound, std::initializer_list<Words> instructions) {
  Words words = {0x07230203u, 0x00010000u, 0x00080001u, bound, 0u};
  for (const Words& inst : instructions) words.insert(words.end(), inst.begin(), inst.end());
  return words;
}

Bytes Encode(const Words& spirv, std::uint32_t flags = 0) {
  Bytes out;
  EXPECT_TRUE(smolv::Encode(spirv.data(), spirv.size() * 4, out, flags));
  return out;
}

Words Decode(const Bytes& smolv, std::uint32_t flags = 0) {
  const std::size_t size = smolv::GetDecodedBufferSize(smolv.data(), smolv.size());
  Words out(size / 4);
  EXPECT_TRUE(smolv::Decode(smolv.data(), smolv.size(), out.data(), size, flags));
  return out;
}

Bytes Stream(const Bytes& smolv) { return Bytes(smolv.begin() + 24, smolv.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr std::uint32_t Op(std::uint32_t len, std::uint32_t op) { return (len << 16) | op; }

// The module of the format note's first worked example.
Words FirstExample() {
  return Module(20, {
                        {Op(4, 71), 5, 33, 0},            // OpDecorate %5 Binding 0
                        {Op(4, 61), 6, 12, 10},           // OpLoad %6 %12 %10
                        {Op(7, 79), 7, 13, 12, 12, 1, 0},  // OpVectorShuffle %7 %13 %12 %12 1 0
                        {Op(5, 72), 8, 0, 35, 0},         // OpMemberDecorate %8 0 Offset 0
                        {Op(5, 72), 8, 1, 35, 16},        // OpMemberDecorate %8 1 Offset 16
                        {Op(3, 62), 10, 12},              // OpStore %10 %12
                    });
}

TEST(SmolvExamples, FirstExampleEncodesByteForByteAndDecodesBack) {
  const Words spirv = FirstExample();
  ASSERT_EQ(spirv.size() * 4, 132u);
  const Bytes expected = Concat({
      {0x4C, 0x4F, 0x4D, 0x53, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x08, 0x00,
       0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x84, 0x00, 0x00, 0x00},
      {0x10, 0x0A, 0x21, 0x00},
      {0x01, 0x06, 0x18, 0x04},
      {0x2D, 0x07, 0x02, 0x02, 0x02, 0x40},
      {0x47, 0x06, 0x02, 0x00, 0x23, 0x00, 0x01, 0x23, 0x10},
      {0x22, 0x06, 0x02},
  });
  const Bytes smolv = Encode(spirv);
  EXPECT_EQ(smolv, expected);
  EXPECT_EQ(smolv::GetDecodedBufferSize(smolv.data(), smolv.size()), 132u);
  EXPECT_EQ(Decode(smolv), spirv);
}

TEST(SmolvExamples, MultiByteAndUnknownOpcodesMatchTheNote) {
  const Words spirv = Module(300, {
                                      {Op(2, 248), 200},              // OpLabel %200
                                      {Op(2, 249), 150},              // OpBranch %150
                                      {Op(1, 56)},                    // OpFunctionEnd
                                      {Op(3, 4460), 7, 0x12345678u},  // an opcode the table does not know
                                  });
  const Bytes expected = {0x18, 0x90, 0x03, 0x99, 0x1E, 0x64, 0x88, 0x06, 0xAC, 0xAC,
                          0x04, 0x07, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12};
  const Bytes smolv = Encode(spirv);
  EXPECT_EQ(Stream(smolv), expected);
  EXPECT_EQ(Decode(smolv), spirv);
}

TEST(SmolvCodec, LongMemberDecorateRunsSplitIntoGroupsOf255) {
  std::vector<Words> insts;
  Words spirv = Module(40, {});
  for (std::uint32_t m = 0; m < 300; ++m) {
    const Words inst = {Op(5, 72), 9, m, 35, m * 16};
    spirv.insert(spirv.end(), inst.begin(), inst.end());
  }
  // A member decoration the encoding does not know carries its length.
  const Words odd = {Op(6, 72), 9, 300, 40, 1, 2};
  spirv.insert(spirv.end(), odd.begin(), odd.end());
  const Bytes smolv = Encode(spirv);
  const Bytes stream = Stream(smolv);
  ASSERT_GE(stream.size(), 3u);
  EXPECT_EQ(stream[0], 0x47);
  EXPECT_EQ(stream[1], 18);   // zig(9 - 0)
  EXPECT_EQ(stream[2], 255);  // first group is full
  EXPECT_EQ(Decode(smolv), spirv);
}

TEST(SmolvCodec, StripsDebugInstructionsAndKeepsFilteredNames) {
  // "ab\0\0" and "keep" + NUL word.
  const Words spirv = Module(10, {
                                     {Op(3, 3), 2, 450},                            // OpSource GLSL 450
                                     {Op(3, 5), 4, 0x00006261u},                    // OpName %4 "ab"
                                     {Op(4, 5), 5, 0x7065656Bu, 0u},                // OpName %5 "keep"
                                     {Op(4, 71), 5, 33, 0},                         // OpDecorate
                                     {Op(1, 317)},                                  // OpNoLine
                                 });
  const Bytes stripped = Encode(spirv, smolv::kEncodeFlagStripDebugInfo);
  const Words expected = Module(10, {{Op(4, 71), 5, 33, 0}});
  EXPECT_EQ(smolv::GetDecodedBufferSize(stripped.data(), stripped.size()), expected.size() * 4);
  EXPECT_EQ(Decode(stripped), expected);

  Bytes filtered;
  ASSERT_TRUE(smolv::Encode(spirv.data(), spirv.size() * 4, filtered, smolv::kEncodeFlagStripDebugInfo,
                            [](const char* name) { return name[0] == 'k'; }));
  EXPECT_EQ(Decode(filtered), Module(10, {{Op(4, 5), 5, 0x7065656Bu, 0u}, {Op(4, 71), 5, 33, 0}}));

  // Without the flag everything survives.
  EXPECT_EQ(Decode(Encode(spirv)), spirv);
}

TEST(SmolvCodec, VersionZeroStoresNewerOpcodesAsRawWords) {
  const Bytes header = {0x4C, 0x4F, 0x4D, 0x53, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08, 0x00,
                        0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00};
  // OpDecorateId (332), 3 words, outside the version-0 table: operands raw.
  const Bytes smolv = Concat({header, {0xAC, 0x28, 0x07, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00}});
  EXPECT_EQ(Decode(smolv), Module(20, {{Op(3, 332), 7, 9}}));
}

TEST(SmolvCodec, OldVariantDoesNotZigzagDecorationTargets) {
  Bytes header = {0x4C, 0x4F, 0x4D, 0x53, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08, 0x00,
                  0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00};
  const Words expected = Module(20, {{Op(4, 71), 5, 33, 0}});
  EXPECT_EQ(Decode(Concat({header, {0x10, 0x05, 0x21, 0x00}}), smolv::kDecodeFlagUse20160831AsZeroVersion),
            expected);
  EXPECT_EQ(Decode(Concat({header, {0x10, 0x0A, 0x21, 0x00}})), expected);
}

TEST(SmolvCodec, RefusesMalformedInput) {
  const Bytes good = Encode(FirstExample());
  struct Case {
    const char* what;
    Bytes smolv;
  };
  std::vector<Case> cases;
  cases.push_back({"too short", Bytes(good.begin(), good.begin() + 23)});
  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  cases.push_back({"magic", bad_magic});
  Bytes bad_version = good;
  bad_version[6] = 0x07;  // SPIR-V 1.7
  cases.push_back({"spirv version", bad_version});
  Bytes bad_encoding = good;
  bad_encoding[7] = 2;
  cases.push_back({"encoding version", bad_encoding});
  // A varint cut off at the end reads as its bytes so far (as the reference
  // decoder does); a missing instruction leaves the module short.
  cases.push_back({"truncated stream", Bytes(good.begin(), good.end() - 3)});
  Bytes cut_raw = Encode(Module(4, {{Op(3, 4460), 7, 0x12345678u}}));
  cut_raw.pop_back();
  cases.push_back({"raw word cut off", cut_raw});
  Bytes wrong_size = good;
  wrong_size[20] = 0x88;
  cases.push_back({"declared size", wrong_size});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> out(1024);
    EXPECT_FALSE(smolv::Decode(c.smolv.data(), c.smolv.size(), out.data(), out.size()));
  }
  EXPECT_EQ(smolv::GetDecodedBufferSize(cases[0].smolv.data(), cases[0].smolv.size()), 0u);
  EXPECT_EQ(smolv::GetDecodedBufferSize(bad_magic.data(), bad_magic.size()), 0u);

  std::vector<std::uint8_t> small(131);
  EXPECT_FALSE(smolv::Decode(good.data(), good.size(), small.data(), small.size()));
}

TEST(SmolvCodec, EncoderRefusesModulesItCannotRepresent) {
  struct Case {
    const char* what;
    Words spirv;
  };
  const std::vector<Case> cases = {
      {"header only four words", {0x07230203u, 0x00010000u, 0, 1}},
      {"byte-swapped magic", {0x03022307u, 0x00010000u, 0, 1, 0}},
      {"zero-length instruction", Module(4, {{0u}})},
      {"instruction past the end", Module(4, {{Op(9, 62), 1, 2}})},
      {"load shorter than its minimum", Module(4, {{Op(3, 61), 1, 2}})},
      {"offset decoration with extra words", Module(4, {{Op(6, 72), 1, 0, 35, 0, 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out = {1, 2, 3};
    EXPECT_FALSE(smolv::Encode(c.spirv.data(), c.spirv.size() * 4, out));
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
  }
  Bytes out;
  const Words spirv = FirstExample();
  EXPECT_FALSE(smolv::Encode(spirv.data(), spirv.size() * 4 - 2, out));
}

}  // namespace

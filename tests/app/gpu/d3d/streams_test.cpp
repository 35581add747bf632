/*
 * Tests how TranslateStreams turns a draw's indices, fetch constants and vertex layout into a
 * request, or into a refusal with a reason and a detail text. A fixture supplies a small valid
 * draw, cases alter it, and a fake binding callback logs what it is asked for and answers with
 * filler bytes. That log is global and must be reset before a translation whose binds are counted.
 * The last test covers ReadPhysicalWords on its own, with real mapped memory.
 */
#include "gpu/d3d/streams.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

namespace gpu {
namespace {

// What the fake buffer registry was asked for; it answers with inline bytes.
struct BindLog {
  // Filled in step with needed: entry n of both vectors belongs to the same bind call.
  std::vector<BufferKey> keys;
  std::vector<std::uint32_t> needed;
  bool refuse = false;
};
BindLog bind_log;

bool FakeBind(std::uint8_t*, const BufferKey& key, std::uint32_t needed, std::uint64_t, BufferBinding& binding,
              std::string& reason) {
  // Logged before the refusal, so a refused range still counts as one bind.
  bind_log.keys.push_back(key);
  bind_log.needed.push_back(needed);
  if (bind_log.refuse) {
    reason = "range \"gone\"";
    return false;
  }
  binding.bytes.assign(needed, 0x11);
  // Index data reports 2 as its highest index, so an indexed draw reads three vertices, 60 bytes
  // at the fixture's stride of 20.
  binding.max_index = key.index ? 2 : 0;
  return true;
}

struct Fixture {
  std::array<std::uint32_t, 2 * kFetchConstants> fetch{};
  VertexLayout layout;
  StreamDraw draw;
  Fixture() {
    // The low two bits, here 3, mark a vertex constant and the rest is the address; the bounds
    // test below has a word ending in 2 refused.
    fetch[0] = 0x00101003;  // fetch constant 0: vertex data at 0x00101000
    fetch[1] = 0x400 | 2;   // 1024 bytes, 8-in-32
    layout.fetch_constants = {0};
    layout.strides = {20};
    // Points into this object, as does the layout pointer, so a copied Fixture would still refer
    // to the one it was copied from.
    draw.fetch_words = fetch.data();
    draw.layout = &layout;
    draw.count = 3;
    draw.capture_text = [] { return std::string("\"capture\":1"); };
  }
};

struct Result {
  std::optional<DrawRefusal> refusal;
  DrawRequest request;
  StreamResult streams;
};

Result Translate(const Fixture& f) {
  // Also clears the refuse flag, so a test that wants a refused bind has to call TranslateStreams
  // itself.
  bind_log = {};
  Result r;
  r.refusal = TranslateStreams(f.draw, r.request, r.streams, FakeBind);
  return r;
}

std::vector<std::uint32_t> Indices(const DrawRequest& request) {
  std::vector<std::uint32_t> out;
  const std::size_t size = request.index_format ? 4 : 2;
  for (std::size_t at = 0; at < request.inline_indices.size(); at += size) {
    // Starts at zero because a 16-bit index fills just the two low bytes on a little-endian host.
    std::uint32_t value = 0;
    std::memcpy(&value, request.inline_indices.data() + at, size);
    out.push_back(value);
  }
  return out;
}

TEST(StreamsTest, GeneratedAndFixedIndices) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    std::uint8_t index_format;
    std::size_t count;
    std::uint32_t first, max_index;
  };
  // Index 0xFFFF is the limit: 0xFFF0 with 15 vertices ends at 0xFFFE and stays 16-bit, while a
  // sixteenth vertex reaches 0xFFFF and moves the draw to 32-bit indices.
  const std::vector<Case> cases = {
      {"16-bit below the limit", [](Fixture& f) { f.draw.start_vertex = 0xFFF0, f.draw.count = 0x0F; }, 0, 15, 0xFFF0,
       0xFFFE},
      {"32-bit at the limit", [](Fixture& f) { f.draw.start_vertex = 0xFFF0, f.draw.count = 0x10; }, 1, 16, 0xFFF0,
       0xFFFF},
      {"inline quad",
       [](Fixture& f) {
         f.draw.inline_build = true;
         f.draw.count = 6;
         f.layout.fetch_constants = {kInlineFetchConstant};
       },
       0, 6, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // One byte per vertex and a 1 MiB stream keep vertex 0xFFFF within bounds, so the index width
    // is the sole thing under test.
    f.layout.strides = {1};
    f.fetch[1] = 0x100000 | 2;
    c.change(f);
    const Result r = Translate(f);
    ASSERT_FALSE(r.refusal) << r.refusal->reason << " " << r.refusal->detail;
    EXPECT_EQ(r.request.index_format, c.index_format);
    const auto indices = Indices(r.request);
    ASSERT_EQ(indices.size(), c.count);
    EXPECT_EQ(indices.front(), c.first);
    EXPECT_EQ(r.streams.max_index, c.max_index);
  }
  Fixture quad;
  quad.draw.inline_build = true;
  quad.draw.count = 6;
  quad.draw.inline_vertices = 0x40010000;
  quad.layout.fetch_constants = {kInlineFetchConstant};
  const Result r = Translate(quad);
  ASSERT_FALSE(r.refusal);
  // Two triangles share the corners 0 and 2, so six indices need four vertices. Their data is
  // carried inline and the bind callback is not used.
  EXPECT_EQ(Indices(r.request), (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(r.streams.inline_stream, 0);
  EXPECT_EQ(r.request.streams[0].inline_bytes.size(), 80u);  // 4 x stride 20
  EXPECT_EQ(r.streams.stream0_address, 0x00010000u);
  EXPECT_TRUE(bind_log.keys.empty());
}

TEST(StreamsTest, IndexBuffersAndTheirRefusals) {
  struct Case {
    const char* name;
    std::uint32_t header, common;
    bool refuse_bind;
    const char* reason;  // empty: accepted
    std::size_t binds;
  };
  // Bit 31 of the common word selects 32-bit indices and the two bits below it give the byte
  // order. An accepted draw binds twice, indices and then vertices; a missing header or a
  // mismatched byte order is refused before any bind, and a refused index range stops before the
  // vertex bind.
  const std::vector<Case> cases = {
      {"16-bit, 8-in-16", 0x40000100, 1u << 29, false, "", 2},
      {"32-bit, 8-in-32", 0x40000100, 0x80000000u | (2u << 29), false, "", 2},
      {"no header", 0, 1u << 29, false, "index-buffer-unbound", 0},
      {"16-bit, 8-in-32", 0x40000100, 2u << 29, false, "index-buffer-uncovered", 0},
      {"range not bindable", 0x40000100, 1u << 29, true, "index-buffer-uncovered", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.draw.indexed = true;
    f.draw.index_header = c.header;
    f.draw.index_common = c.common;
    f.draw.index_address = 0xA0200000;
    f.draw.start_index = 2;
    bind_log = {};
    bind_log.refuse = c.refuse_bind;
    Result r;
    r.refusal = TranslateStreams(f.draw, r.request, r.streams, FakeBind);
    EXPECT_EQ(r.refusal ? r.refusal->reason : "", c.reason);
    EXPECT_EQ(bind_log.keys.size(), c.binds);
    if (c.binds != 0) {
      const bool index32 = (c.common >> 31) != 0;
      // The start index is folded into the bound address: index 2 skips 4 bytes at 16 bits or 8
      // bytes at 32 bits. The guest address 0xA0200000 is reduced to physical 0x00200000 first.
      EXPECT_EQ(bind_log.keys[0].address, 0x00200000u + (index32 ? 8u : 4u));
      EXPECT_EQ(bind_log.keys[0].index, 1);
    }
    if (c.refuse_bind) {
      // The detail is JSON text, so the quotes inside the callback's reason have to arrive
      // escaped.
      EXPECT_NE(r.refusal->detail.find("\\\"gone\\\""), std::string::npos) << r.refusal->detail;
    }
  }
}

// The size shares its word with the byte order in the low two bits, so it moves in steps of four
// and 56 is the nearest size too small for a 60-byte read. A separate limit caps a read at 4 MiB:
// 1048576 vertices of stride 4 just fit, and one more is refused although the constant's size
// would allow it.
TEST(StreamsTest, VertexStreamBounds) {
  struct Case {
    const char* name;
    std::uint32_t word0, word1;
    std::uint32_t count;
    const char* reason;
  };
  // Three vertices of stride 20 read 60 bytes.
  const std::vector<Case> cases = {
      {"read equals the size", 0x00101003, 60 | 2, 3, ""},
      {"one byte more", 0x00101003, 56 | 2, 3, "vertex-stream-uncovered"},
      {"not a vertex constant", 0x00101002, 1024 | 2, 3, "vertex-stream-uncovered"},
      {"exactly 4 MiB", 0x00101003, 0x3FFFFFC, 0x400000 / 4, ""},
      {"one byte over 4 MiB", 0x00101003, 0x3FFFFFC, 0x400000 / 4 + 1, "vertex-stream-uncovered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fetch[0] = c.word0;
    f.fetch[1] = c.word1;
    f.draw.count = c.count;
    if (c.count > 3) f.layout.strides = {4};
    const Result r = Translate(f);
    EXPECT_EQ(r.refusal ? r.refusal->reason : "", c.reason);
    if (r.refusal) {
      // 1052672 is 0x00101000 in decimal, the address without its type bits.
      EXPECT_NE(r.refusal->detail.find("\"streams\":[{\"fetch\":0,\"address\":1052672"), std::string::npos)
          << r.refusal->detail;
      EXPECT_EQ(r.refusal->detail.find("hosted"), std::string::npos);
    }
  }
}

TEST(StreamsTest, ElementDescriptorsFollowTheStreamByteOrder) {
  struct Case {
    const char* name;
    std::uint32_t endian;
    const char* reason;
    std::uint32_t descriptor, swap_mask;
  };
  const std::vector<Case> cases = {
      {"8-in-32 takes the swapped form", 2, "", 0xBB, 1u << 3},
      {"8-in-16 keeps the plain form", 1, "", 0xAA, 0},
      {"no swap refuses a half-swapped element", 0, "vertex-pair-endian-uncovered", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fetch[1] = 1024 | c.endian;
    VertexFetchDescriptor fetch;
    fetch.descriptor = 0xAA;
    fetch.swapped_descriptor = 0xBB;
    fetch.swapped = 1;
    // Chooses the bit in the swap mask: when the swapped descriptor is used, texcoord 3 sets 1 <<
    // 3.
    fetch.texcoord_index = 3;
    f.layout.fetches = {fetch};
    const Result r = Translate(f);
    EXPECT_EQ(r.refusal ? r.refusal->reason : "", c.reason);
    if (!r.refusal) {
      EXPECT_EQ(r.request.BlockWord(kBlockElementDescriptors), c.descriptor);
      EXPECT_EQ(r.request.BlockWord(kBlockSwapMask), c.swap_mask);
    }
  }
}

TEST(StreamsTest, TextsOfIndicesAndStreams) {
  Fixture f;
  f.draw.count = 100;
  f.layout.strides = {4};
  Result r = Translate(f);
  ASSERT_FALSE(r.refusal);
  // The list is cut at twelve entries, however many indices the draw has.
  EXPECT_EQ(DescribeIndices(100, 2, r.request), "0,1,2,3,4,5,6,7,8,9,10,11");
  EXPECT_EQ(DescribeIndices(3, 2, r.request), "0,1,2");
  // Takes no argument, so it reports on the stream of the last translation: 100 vertices of stride
  // 4 read 400 bytes.
  EXPECT_NE(DescribeVertexStream().find("\"read\":400,\"hosted\":false}"), std::string::npos);
}

TEST(StreamsTest, PhysicalReadsStayInThePhysicalSpace) {
  // The physical view lies 4 GiB above the guest base; reserve it untouched
  // and map only its last page.
  const std::size_t span = 0x120000000ull;
  void* reserved = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(reserved);
  std::uint8_t* page = base + 0x100000000ull + 0x1FFFF000;
  ASSERT_EQ(mprotect(page, 0x1000, PROT_READ | PROT_WRITE), 0);
  const std::uint8_t words[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Offset 0xFF0 in this page is physical 0x1FFFFFF0, so the sixteen bytes end exactly where the
  // physical space does, at 0x20000000.
  std::memcpy(page + 0xFF0, words, 16);
  struct Case {
    std::uint32_t endian;
    std::array<std::uint8_t, 4> first;
  };
  // The modes are no swap, bytes swapped within each half, all four bytes reversed, and the two
  // halves exchanged.
  for (const Case& c : {Case{0, {1, 2, 3, 4}}, Case{1, {2, 1, 4, 3}}, Case{2, {4, 3, 2, 1}}, Case{3, {3, 4, 1, 2}}}) {
    std::array<std::uint8_t, 16> out{};
    ASSERT_TRUE(ReadPhysicalWords(base, 0x1FFFFFF0, 16, c.endian, out.data()));
    EXPECT_EQ((std::array<std::uint8_t, 4>{out[0], out[1], out[2], out[3]}), c.first);
  }
  std::array<std::uint8_t, 32> out{};
  EXPECT_FALSE(ReadPhysicalWords(base, 0x1FFFFFF0, 17, 0, out.data()));
  EXPECT_FALSE(ReadPhysicalWords(base, 0x1FFFFFF0, 16, 4, out.data()));
  // Cut to 32 bits, this size plus the address would wrap to 0x1FFFFFE0 and seem to be in range,
  // so the bound has to be checked in 64 bits.
  EXPECT_FALSE(ReadPhysicalWords(base, 0x1FFFFFF0, 0xFFFFFFFF0ull, 0, out.data()));
  munmap(reserved, span);
}

}  // namespace
}  // namespace gpu

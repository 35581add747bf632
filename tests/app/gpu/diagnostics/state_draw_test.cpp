/*
 * Records one draw at a time from a hand-built device and checks the resulting hash components,
 * binary dump and JSON raster line. Two separate memories back it: the guest buffer holds the
 * device, index object and shader container, while Physical holds vertex and index data.
 * StoreDevice must run first, since it clears both and lays down a working default; a test then
 * alters a few words and calls Record, which hands the three fake readers to
 * gpu::RecordStateDrawInto. The format-size and shader-hash checks at the end need no device.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gpu/diagnostics/state_draw.h"
#include "gpu/host/fnv1a.h"
#include "gpu/shaders/guest_shaders.h"
#include "guest_buffer.h"

namespace {

using gpu::testing::GuestBuffer;
using gpu::testing::ReadGuestBuffer;
using gpu::testing::StoreGuestWord;

constexpr std::uint32_t kDevice = 0x1000;
constexpr std::uint32_t kContainer = 0x6000;
constexpr std::uint32_t kIndexObject = 0x7000;
// The same number as kDevice, but in the other memory, so the two don't overlap.
constexpr std::uint32_t kVertices = 0x1000;  // physical
constexpr std::uint32_t kIndices = 0x9000;   // physical
constexpr std::uint32_t kStride = 16;
constexpr std::uint64_t kPatchedStart = 0x9e3779b97f4a7c15ull;

std::vector<std::uint8_t>& Physical() {
  static std::vector<std::uint8_t> physical(0x10000, 0);
  return physical;
}

bool ReadPhysical(std::uint8_t*, std::uint32_t address, void* destination, std::uint32_t size) {
  // The sum is taken in 64 bits so that an address near the top can't wrap round to a small one
  // and pass the check.
  if (std::uint64_t{address} + size > Physical().size()) return false;
  std::memcpy(destination, Physical().data() + address, size);
  return true;
}

// The vertex shader's microcode: its fetch instructions, in binding order.
std::vector<std::uint32_t>& Microcode() {
  static std::vector<std::uint32_t> words;
  return words;
}

// Pixel shaders are refused, as is object 0, so a recorded draw has at most a vertex shader.
bool ReadShader(std::uint8_t*, std::uint32_t object, std::uint8_t vertex, gpu::ShaderMicrocode& out) {
  if (object == 0 || !vertex) return false;
  out.object = object;
  out.container = kContainer;
  out.words = Microcode();
  out.container_hash = 0x1234;
  return true;
}

// A mini fetch (full false) takes its slot from the full fetch before it. One case gives it slot 7
// and stride 9 after a full fetch of slot 95 and still expects a single stream.
struct Fetch {
  bool full;
  std::uint32_t slot, stride, offset, format;
};

// A vertex shader whose binding table lists one fetch instruction per entry.
void StoreShader(const std::vector<Fetch>& fetches) {
  // Three words per instruction, with an empty one in front: fetch i sits at word 3 * (i + 1), and
  // its table entry stores i + 1.
  Microcode().assign(3 * (fetches.size() + 1), 0);
  StoreGuestWord(kContainer + 24, 0x20);
  const std::uint32_t table = kContainer + 0x20;
  StoreGuestWord(table + 24, 0);
  StoreGuestWord(table + 28, static_cast<std::uint32_t>(fetches.size()));
  for (std::uint32_t i = 0; i < fetches.size(); ++i) {
    const Fetch& f = fetches[i];
    StoreGuestWord(table + 36 + 4 * i, i + 1);
    std::uint32_t* w = Microcode().data() + 3 * (i + 1);
    // The slot is split into a group of three and a place within it: 95 becomes 31 in the bits
    // from 20 up and 2 in those from 25 up.
    w[0] = ((f.slot / 3) << 20) | ((f.slot % 3) << 25);
    w[1] = (f.format << 16) | (f.full ? 0 : 0x40000000u);
    w[2] = f.stride | (f.offset << 8);
  }
}

void StoreFloat(std::uint32_t physical, float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  vantor::store_and_swap<std::uint32_t>(Physical().data() + physical, bits);
}

// A device with the vertex shader bound, slot 95 over the vertex data (endian
// 2) and a 16-bit index buffer of indices 2, 5, 3 (endian 1).
void StoreDevice() {
  std::fill(GuestBuffer().begin(), GuestBuffer().end(), 0);
  std::fill(Physical().begin(), Physical().end(), 0);
  StoreGuestWord(kDevice + 0x3190, 0x5000);
  // Slot 95 is the third 8-byte constant of 24-byte group 31, hence 24 * 31 + 16. Its second word
  // holds the size, 0x8000 bytes, above the low endian bits.
  StoreGuestWord(kDevice + 0x480 + 24 * 31 + 16, kVertices | 3);
  StoreGuestWord(kDevice + 0x480 + 24 * 31 + 20, 0x8000 | 2);
  // Vertex v starts with the floats v and -v, so copied bytes and extents show which vertices were
  // taken. The 0x800 vertices of 16 bytes end exactly at kIndices.
  for (std::uint32_t v = 0; v < 0x800; ++v) {
    StoreFloat(kVertices + kStride * v, static_cast<float>(v));
    StoreFloat(kVertices + kStride * v + 4, -static_cast<float>(v));
  }
  StoreGuestWord(kDevice + 0x308C, kIndexObject);
  StoreGuestWord(kIndexObject, 0x20000000);
  StoreGuestWord(kIndexObject + 0x18, kIndices);
  const std::uint16_t indices[3] = {2, 5, 3};
  for (int i = 0; i < 3; ++i) vantor::store_and_swap<std::uint16_t>(Physical().data() + kIndices + 2 * i, indices[i]);
  StoreShader({{true, 95, kStride / 4, 0, 57}});
}

struct Recorded {
  gpu::StateFrameAccumulator frame;
  std::uint32_t Word(std::size_t at) const {
    std::uint32_t word = 0;
    std::memcpy(&word, frame.dump.data() + at, 4);
    return word;
  }
  // The dump starts with 28 bytes of draw words, the last being the stream count. The first stream
  // follows with a 16-byte header, whose last word is the byte count, and then its data.
  std::uint32_t Streams() const { return Word(24); }
  std::uint32_t FirstStreamBytes() const { return Word(28 + 12); }
};

Recorded Record(std::uint32_t kind, std::uint32_t r5, std::uint32_t r6, std::uint32_t r7) {
  PPCContext ctx{};
  ctx.r3.u64 = kDevice;
  ctx.r4.u64 = 4;
  ctx.r5.u64 = r5;
  ctx.r6.u64 = r6;
  ctx.r7.u64 = r7;
  ctx.lr = 0x82001234;
  Recorded recorded;
  std::mutex mutex;
  gpu::StateDrawTarget target;
  target.frame_index = 1;
  // Both ranges cover just frame 1, the current frame, so the dump and the raster line are both
  // produced.
  target.dump_first = target.dump_last = target.raster_first = target.raster_last = 1;
  target.frame = &recorded.frame;
  target.mutex = &mutex;
  gpu::StateDrawReads reads;
  reads.guest = ReadGuestBuffer;
  reads.physical = ReadPhysical;
  reads.shader = ReadShader;
  gpu::RecordStateDrawInto(ctx, nullptr, kind, target, reads);
  return recorded;
}

// For kind 1, r5 is the first vertex and r6 the count. For kind 0, r5 is added to the indices, r6
// is the first index and r7 the index count.
struct DrawCase {
  const char* what;
  std::uint32_t kind, r5, r6, r7;
  std::function<void()> change;
  std::function<void(const Recorded&)> check;
};

TEST(StateDraw, RecordsEachDrawsStreamsIndicesAndDump) {
  const auto none = [] {};
  // Two cases test the limits on copying: 0x7FE + 3 = 0x801 runs one vertex past the 0x800 in the
  // buffer and copies nothing, while 1250 * 16 = 20000 bytes is within the buffer but cut to
  // 16384.
  const std::vector<DrawCase> cases = {
      {"DrawVertices 10/3 copies vertices 10 to 12", 1, 10, 3, 0, none,
       [](const Recorded& r) {
         EXPECT_EQ(r.Streams(), 1u);
         ASSERT_EQ(r.FirstStreamBytes(), 3 * kStride);
         EXPECT_EQ(std::memcmp(r.frame.dump.data() + 28 + 16, Physical().data() + kVertices + 10 * kStride, 3 * kStride), 0);
         // This component covers the indices: 0 for a draw without them, 4 for an index buffer at
         // address 0, 3 when they can't be read, and otherwise a value made from their hash.
         EXPECT_EQ(r.frame.components[0][8], 0u);
       }},
      {"indexed draw copies its index range 2..5 plus r5", 0, 1, 0, 3, none,
       [](const Recorded& r) {
         // Indices 2, 5, 3 span 2 to 5; adding r5 = 1 gives 3 to 6, so 4 vertices or 64 bytes.
         ASSERT_EQ(r.FirstStreamBytes(), 4 * kStride);  // vertices 3 to 6
         EXPECT_EQ(std::memcmp(r.frame.dump.data() + 28 + 16, Physical().data() + kVertices + 3 * kStride, 4 * kStride), 0);
         // The hash runs over the index bytes as stored, big-endian, so they are copied raw and
         // not read as host integers.
         std::uint8_t raw[6];
         std::memcpy(raw, Physical().data() + kIndices, 6);
         EXPECT_EQ(r.frame.components[0][8], gpu::Fnv1a64(gpu::kFnvOffsetBasis, raw, 6) ^ 1);
       }},
      {"index buffer address 0", 0, 0, 0, 3, [] { StoreGuestWord(kDevice + 0x308C, 0); },
       [](const Recorded& r) {
         EXPECT_EQ(r.frame.components[0][8], 4u);
         EXPECT_EQ(r.FirstStreamBytes(), 0u);
       }},
      {"unreadable indices", 0, 0, 0x7FFF0, 3, none,
       [](const Recorded& r) {
         // Index 0x7FFF0 lies at 0x9000 + 2 * 0x7FFF0 = 0x108FE0, past the 0x10000 bytes of
         // physical memory. With no index range known, no vertices are copied either.
         EXPECT_EQ(r.frame.components[0][8], 3u);
         EXPECT_EQ(r.FirstStreamBytes(), 0u);
       }},
      {"a mini fetch before any full fetch", 1, 0, 3, 0, [] { StoreShader({{false, 95, 4, 0, 57}}); },
       [](const Recorded& r) {
         // With no full fetch before it there is no slot to inherit, so the fetch yields no stream
         // and the vertex component stays at 1.
         EXPECT_EQ(r.Streams(), 0u);
         EXPECT_EQ(r.frame.components[0][7], 1u);
       }},
      {"a mini fetch shares the full fetch's slot", 1, 0, 3, 0,
       [] { StoreShader({{true, 95, 4, 0, 57}, {false, 7, 9, 3, 37}}); },
       [](const Recorded& r) { EXPECT_EQ(r.Streams(), 1u); }},
      {"BeginVertices has no streams", 2, 0, 3, 0, none,
       [](const Recorded& r) {
         EXPECT_EQ(r.Streams(), 0u);
         EXPECT_EQ(r.frame.components[0][7], kPatchedStart);
       }},
      {"a range beyond the buffer size is not copied", 1, 0x7FE, 3, 0, none,
       [](const Recorded& r) { EXPECT_EQ(r.FirstStreamBytes(), 0u); }},
      {"a 20000-byte range dumps 16384 bytes", 1, 0, 1250, 0, none,
       [](const Recorded& r) { EXPECT_EQ(r.FirstStreamBytes(), 16384u); }},
      {"no shaders: vs, ps 0 and vb 1", 1, 0, 3, 0, [] { StoreGuestWord(kDevice + 0x3190, 0); },
       [](const Recorded& r) {
         EXPECT_EQ(r.frame.components[0][1], 0u);
         EXPECT_EQ(r.frame.components[0][2], 0u);
         EXPECT_EQ(r.frame.components[0][7], 1u);
       }},
  };
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilt for each case, shader included, so one case's change can't leak into the next.
    StoreDevice();
    c.change();
    const Recorded r = Record(c.kind, c.r5, c.r6, c.r7);
    // These must hold before Word or components[0] is used, since neither checks bounds. A failure
    // here ends the whole test, while an ASSERT inside a check only leaves that lambda.
    ASSERT_EQ(r.frame.draws, 1u);
    ASSERT_EQ(r.frame.components.size(), 1u);
    ASSERT_GE(r.frame.dump.size(), 28u + 4096u);
    EXPECT_EQ(r.Word(0), c.kind);
    EXPECT_EQ(r.Word(16), c.kind == 0 ? c.r7 : 0u);
    EXPECT_EQ(r.Word(20), 0x82001234u);
    EXPECT_TRUE(nlohmann::json::accept(r.frame.raster)) << r.frame.raster;
    c.check(r);
  }
}

TEST(StateDraw, ExtentsWriteNullForNonFiniteCoordinates) {
  StoreDevice();
  // Vertex 11 gets an infinite first coordinate and vertex 12 a NaN second one. Both still count
  // among the 3 vertices, and the infinite maximum must become null because JSON has no number for
  // it.
  StoreFloat(kVertices + kStride * 11, std::numeric_limits<float>::infinity());
  StoreFloat(kVertices + kStride * 12 + 4, std::nanf(""));
  const Recorded r = Record(1, 10, 3, 0);
  const auto record = nlohmann::json::parse(r.frame.raster);
  const auto& extents = record["extents"][0];
  EXPECT_EQ(extents["vertices"], 3);
  EXPECT_TRUE(extents["max"][0].is_null()) << extents;
  EXPECT_EQ(extents["min"][0], 10.0);
  EXPECT_EQ(record["draw"], 0);
  EXPECT_EQ(record["candidate"], false);
}

TEST(StateDraw, FetchHashIgnoresTextureAddressesAndVertexConstantFlags) {
  // Each call starts from a fresh device, so two results differ only through the change. The first
  // two changes keep the low 12 bits of the word and must not alter the hash; going from
  // 0x1FFC0002 to 0x1FFC0003 touches those bits and must.
  const auto fetch_hash = [](const std::function<void()>& change) {
    StoreDevice();
    StoreGuestWord(kDevice + 0x480, 0x08000002);
    StoreGuestWord(kDevice + 0x484, 0x1FFC0002);
    StoreGuestWord(kDevice + 0x494, 0x00000218);
    change();
    return Record(1, 0, 3, 0).frame.components[0][5];
  };
  const std::uint64_t plain = fetch_hash([] {});
  EXPECT_EQ(fetch_hash([] { StoreGuestWord(kDevice + 0x484, 0x12345002); }), plain);
  EXPECT_EQ(fetch_hash([] { StoreGuestWord(kDevice + 0x494, 0xABCDE218); }), plain);
  EXPECT_NE(fetch_hash([] { StoreGuestWord(kDevice + 0x484, 0x1FFC0003); }), plain);
  // Vertex constant 93..95: only the type bits of its first word count.
  EXPECT_EQ(fetch_hash([] { StoreGuestWord(kDevice + 0x480 + 24 * 31, 0xFFFF0003); }),
            fetch_hash([] { StoreGuestWord(kDevice + 0x480 + 24 * 31, 0x00000003); }));
}

TEST(StateDraw, FormatSizesAndShaderProgramHash) {
  // A size of 0 is the answer for formats without a known size, here 0 and 58.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{6, 4},  {17, 4},  {36, 4}, {26, 8},
                                                                       {34, 8}, {57, 12}, {35, 16}, {38, 16},
                                                                       {0, 0},  {58, 0}};
  for (const auto& [format, bytes] : sizes) EXPECT_EQ(gpu::StateVertexFormatBytes(format), bytes) << format;
  gpu::ShaderMicrocode shader;
  shader.container_hash = 0x55;
  EXPECT_EQ(gpu::HashShaderProgram(shader, {}), 0x55 ^ 0xaf63bd4c8601b7dfull);
  shader.words = {1, 2, 3};
  std::uint64_t expected = gpu::kFnvOffsetBasis;
  // The word at a listed index is hashed as 0, so 1, 2, 3 with index 1 listed counts as 1, 0, 3
  // and a value patched in there doesn't change the result.
  for (const std::uint32_t word : {1u, 0u, 3u}) expected = gpu::Fnv1a64Word(expected, word);
  EXPECT_EQ(gpu::HashShaderProgram(shader, {1}), (expected * gpu::kFnvPrime) ^ 0x55);
}

}  // namespace

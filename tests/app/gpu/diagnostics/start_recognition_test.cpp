/*
 * Checks how start draws and their shaders are recognised from guest memory. The signature tests
 * write a matching device block into a shared buffer, change a few words and pass a reader for
 * that buffer to the matcher. The shader tests do the same with shader objects: broken ones in the
 * buffer must be refused, and a valid one in a real guest memory must have its microcode copied.
 * Sightings of the shader pair and address translation are tested on their own.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/diagnostics/start_recognition.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/renderer_selection.h"
#include "vantor/memory.h"
#include "guest_buffer.h"

namespace {

using gpu::testing::GuestBuffer;
using gpu::testing::ReadGuestBuffer;
using gpu::testing::StoreGuestWord;

constexpr std::uint32_t kDevice = 0x1000;
constexpr std::uint32_t kOne = 0x3F800000;
constexpr std::uint32_t kHalf = 0x3F000000;
// Equal to 0.0 as a float but different in its bits, so it shows which comparisons go by value.
constexpr std::uint32_t kNegativeZero = 0x80000000;

// Writes the words one after another, 4 bytes apart, from the given address.
void StoreWords(std::uint32_t address, std::initializer_list<std::uint32_t> words) {
  for (std::uint32_t word : words) {
    StoreGuestWord(address, word);
    address += 4;
  }
}

// A device block holding a start draw's fetch constant 0 and c38..c40 (c40 red).
void StoreStartDevice() {
  // The buffer is shared by the tests, so it is cleared before the block is written; otherwise a
  // word changed by an earlier case could remain.
  std::fill(GuestBuffer().begin(), GuestBuffer().end(), 0);
  // Six words from +0x480 to +0x494, so the cases reach word 1 at +0x484 and word 5 at +0x494.
  StoreWords(kDevice + 0x480, {0x08000002, 0x1FFC0002, 0x001FE3FF, 0x00A80248, 0x00000003, 0x00000218});
  // Twelve words: c38 at +0x9E0, c39 at +0x9F0 and c40 at +0xA00. So +0x9EC is the last component
  // of c38 and +0xA0C the alpha of c40.
  StoreWords(kDevice + 0x9E0, {kOne, kOne, kOne, kOne, 0, 0, 0, 0, kHalf, 0, 0, kOne});
}

struct DrawCase {
  const char* what;
  std::uint8_t indexed;
  std::uint32_t lr;
  std::uint32_t primitive;
  std::uint32_t count;
  std::function<void()> change;
  bool matches;
};

TEST(StartRecognition, OnlyADrawMeetingEverySignatureItemMatches) {
  const auto none = [] {};
  // The rows mark the borders of each item. The indexed flag must be 1, since 2 is refused. Fetch
  // word 1 counts by its low bits: 0x12345002 passes and 0x1FFC0003 fails. A -0.0 is refused in
  // c39 but accepted as the green of c40. Red fails at 0, at 1.5 and as NaN, while 0.5 passes.
  const std::vector<DrawCase> cases = {
      {"the start draw", 1, 0x82108330, 4, 96, none, true},
      {"95 indices", 1, 0x82108330, 4, 95, none, false},
      {"primitive 5", 1, 0x82108330, 5, 96, none, false},
      {"another call site", 1, 0x82108334, 4, 96, none, false},
      {"indexed flag 2", 2, 0x82108330, 4, 96, none, false},
      {"not indexed", 0, 0x82108330, 4, 96, none, false},
      {"fetch word 1 low bits", 1, 0x82108330, 4, 96, [] { StoreGuestWord(kDevice + 0x484, 0x1FFC0003); }, false},
      {"fetch word 1 high bits free", 1, 0x82108330, 4, 96, [] { StoreGuestWord(kDevice + 0x484, 0x12345002); }, true},
      {"fetch word 5", 1, 0x82108330, 4, 96, [] { StoreGuestWord(kDevice + 0x494, 0x219); }, false},
      {"c38 not one", 1, 0x82108330, 4, 96, [] { StoreGuestWord(kDevice + 0x9EC, kHalf); }, false},
      {"c39 -0.0", 1, 0x82108330, 4, 96, [] { StoreGuestWord(kDevice + 0x9F0, kNegativeZero); }, false},
      {"red with -0.0 green", 1, 0x82108330, 4, 96, [] { StoreGuestWord(kDevice + 0xA04, kNegativeZero); }, true},
      {"red 0", 1, 0x82108330, 4, 96, [] { StoreGuestWord(kDevice + 0xA00, 0); }, false},
      {"red 1.5", 1, 0x82108330, 4, 96, [] { StoreGuestWord(kDevice + 0xA00, 0x3FC00000); }, false},
      {"red NaN", 1, 0x82108330, 4, 96, [] { StoreGuestWord(kDevice + 0xA00, 0x7FC00000); }, false},
      {"alpha 0.5", 1, 0x82108330, 4, 96, [] { StoreGuestWord(kDevice + 0xA0C, kHalf); }, false},
      {"white", 1, 0x82108330, 4, 96, [] { StoreWords(kDevice + 0xA00, {kOne, kOne, kOne, kOne}); }, true},
      {"blue", 1, 0x82108330, 4, 96, [] { StoreWords(kDevice + 0xA00, {0, 0, kOne, kOne}); }, false},
  };
  for (const DrawCase& c : cases) {
    // The block is restored before the change, because the change edits the stored words.
    StoreStartDevice();
    c.change();
    EXPECT_EQ(gpu::MatchesStartSignature(ReadGuestBuffer, nullptr, kDevice, c.indexed, c.lr, c.primitive, c.count),
              c.matches)
        << c.what;
  }
}

TEST(StartRecognition, AnUnreadableDeviceDoesNotMatch) {
  StoreStartDevice();
  // The other arguments are those of a matching draw, so the device address is the sole reason for
  // the refusal.
  EXPECT_FALSE(gpu::MatchesStartSignature(ReadGuestBuffer, nullptr, 0xFFFF0000, 1, 0x82108330, 4, 96));
}

TEST(StartRecognition, WithoutDiagnosticsNoDrawMatches) {
  StoreStartDevice();
  // The same block and arguments match when passed to the signature check directly; here the
  // missing diagnostics decide.
  EXPECT_FALSE(gpu::MatchStartDraw(GuestBuffer().data(), kDevice, 1, 0x82108330, 4, 96));
}

TEST(StartRecognition, OnlyTheStartPairIsSighted) {
  // The sightings last for the process: a repeated run starts where the last ended.
  const std::uint64_t before = gpu::StartPairSightings();
  // The first pair differs in the last digit of the pixel shader and the second has a trailing
  // space, so names must agree as a whole.
  gpu::NoteStartShaders("vs-00055311", "ps-002C60A8");
  gpu::NoteStartShaders("vs-00055311 ", "ps-002C60A9");
  EXPECT_EQ(gpu::StartPairSightings(), before);
  gpu::NoteStartShaders("vs-00055311", "ps-002C60A9");
  // A repeated pair counts again; sightings are not reduced to distinct pairs.
  gpu::NoteStartShaders("vs-00055311", "ps-002C60A9");
  EXPECT_EQ(gpu::StartPairSightings(), before + 2);
}

TEST(StartRecognition, GuestPhysicalAddresses) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0x00001000, 0x00001000}, {0xA0001000, 0x00001000}, {0xDFFFF000, 0x1FFFF000}, {0xE0000000, 0x00001000},
      {0xFFFFF000, 0x20000000}};
  // The low 29 bits are kept, and addresses from 0xE0000000 upward gain 0x1000. So 0xDFFFF000
  // gives 0x1FFFF000, while 0xFFFFF000 gives 0x1FFFF000 + 0x1000 = 0x20000000.
  for (const auto& [address, physical] : cases) EXPECT_EQ(gpu::GuestPhysicalAddress(address), physical) << address;
}

// A shader object laid out as the title keeps it, with one field broken; no
// case reaches the copy of the microcode.
struct ShaderCase {
  const char* what;
  bool vertex;
  std::uint32_t binding;
  std::uint32_t magic;
  // Counted from the container inside the object, not from the object's own start.
  std::uint32_t relative_metadata;
  std::uint32_t length;
};

TEST(StartRecognition, ShaderObjectsWithBadFieldsAreNotRead) {
  const std::vector<ShaderCase> cases = {
      {"a pixel object read as a vertex object", true, 0x2000, 0x102A1100, 0x40, 0x100},
      {"a vertex object read as a pixel object", false, 0x2000, 0x102A1101, 0x40, 0x100},
      {"microcode length 0x10001", false, 0x2000, 0x102A1100, 0x40, 0x10001},
      {"microcode length 6", false, 0x2000, 0x102A1100, 0x40, 6},
      {"microcode length 0", false, 0x2000, 0x102A1100, 0x40, 0},
      {"metadata beyond 0x4000", false, 0x2000, 0x102A1100, 0x4004, 0x100},
      {"binding 0", false, 0, 0x102A1100, 0x40, 0x100},
      {"unreadable binding", true, 0xFFFFF000, 0x102A1101, 0x40, 0x100},
  };
  for (const ShaderCase& c : cases) {
    std::fill(GuestBuffer().begin(), GuestBuffer().end(), 0);
    // Binding 0 and the unreadable binding get no object, since these stores are meant for
    // addresses inside the buffer.
    if (c.binding != 0 && c.binding < 0x8000) {
      // A pixel object at 0x2000 has its container at 0x2028; with the offset 0x40 its metadata
      // lies at 0x2068 and the microcode length at 0x206C.
      const std::uint32_t container = c.binding + (c.vertex ? 0x368 : 0x28);
      StoreGuestWord(c.binding + (c.vertex ? 0x380 : 0x40), c.relative_metadata);
      StoreGuestWord(c.binding + (c.vertex ? 0x20 : 0x18), 0x1000);
      // The third word is the container's code size. At 0x20000 it has room for the length
      // 0x10001, so that row must fail on the length itself.
      StoreWords(container, {c.magic, 0x10000, 0x20000});
      if (c.relative_metadata < 0x1000) StoreWords(container + c.relative_metadata, {0, c.length});
    }
    gpu::StartShaderRead record;
    // Set beforehand to show that a failed read clears it.
    record.read = true;
    EXPECT_FALSE(gpu::ReadStartShader(nullptr, c.binding, c.vertex, record, ReadGuestBuffer)) << c.what;
    EXPECT_FALSE(record.read) << c.what;
    EXPECT_TRUE(record.bytes.empty()) << c.what;
    // The binding is recorded even when the object is refused, so a failed record still tells
    // which object was tried.
    EXPECT_EQ(record.binding, c.binding) << c.what;
  }
}

}  // namespace

namespace {

// The reader's signature has no place for a memory object, so the test hands it over here. It must
// be set before the first read.
vantor::memory::Memory* shader_memory = nullptr;

bool ReadShaderMemory(std::uint8_t*, std::uint32_t address, void* destination, std::uint32_t size) {
  return gpu::host::ReadGuestMemory(shader_memory, address, destination, size);
}

TEST(StartRecognition, APixelObjectsMicrocodeIsCopiedFromPhysicalMemory) {
  vantor::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  constexpr std::uint32_t kObject = 0xA0010000;  // physical 0x10000
  // The block ends at 0xA001FFFF and so holds both the object and the microcode at 0xA0018100.
  ASSERT_TRUE(memory.LookupHeap(kObject)->AllocFixed(
      kObject, 0x10000, 0, vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit, 0));
  shader_memory = &memory;
  std::uint8_t* base = memory.virtual_membase();
  const auto store = [&](std::uint32_t address, std::uint32_t value) {
    // Guest words have the opposite byte order to the host, hence the swap. The microcode below is
    // written byte by byte and needs none.
    vantor::store_and_swap<std::uint32_t>(base + address, value);
  };
  const std::uint32_t container = kObject + 0x28;
  store(kObject + 0x40, 0x40);          // metadata at container + 0x40
  store(kObject + 0x18, 0xA0018000);    // microcode base
  store(container, 0x102A1100);
  store(container + 4, 0x60);
  store(container + 8, 0x200);
  store(container + 0x40, 0x100);       // microcode offset
  store(container + 0x44, 16);          // microcode length
  for (std::uint32_t i = 0; i < 16; ++i) base[0xA0018100 + i] = static_cast<std::uint8_t>(0xC0 + i);

  gpu::StartShaderRead record;
  ASSERT_TRUE(gpu::ReadStartShader(base, kObject, false, record, ReadShaderMemory));
  EXPECT_EQ(record.metadata_address, container + 0x40);
  // Base 0xA0018000 plus offset 0x100 is 0xA0018100, whose low 29 bits are 0x18100.
  EXPECT_EQ(record.physical, 0x18100u);
  ASSERT_EQ(record.bytes.size(), 16u);
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(record.bytes[i], 0xC0 + i);

  // The length alone would still fit; it is the offset 0x100 plus 0x200 that gives 0x300 and
  // passes the size of 0x200.
  store(container + 0x44, 0x200);  // beyond the container's code size
  EXPECT_FALSE(gpu::ReadStartShader(base, kObject, false, record, ReadShaderMemory));
  // Cleared before the local memory object is destroyed, so no dangling pointer remains.
  shader_memory = nullptr;
}

}  // namespace

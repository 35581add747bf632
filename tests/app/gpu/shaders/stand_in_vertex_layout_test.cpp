// The stand-in title's shader creation, vertex declaration and declaration
// patch, identified in the embedded Vulkan package and turned into a host
// vertex layout.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "gpu/d3d/inline_areas.h"
#include "gpu/shaders/guest_shaders.h"
#include "gpu/shaders/shader_cache.h"
#include "gpu/shaders/vertex_layout.h"
#include "ppc_recomp_shared.h"
#include "stand_in_image.h"
#include "title_shaders.h"
#include "vantor/function_dispatcher.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

using namespace title_shaders;

// The test's own FNV-1a 64 of an element list: name bytes, then four
// little-endian words per element.
std::uint64_t ElementsHash(const std::vector<VertexElement>& elements) {
  // Written apart from the production hash, so that a mistake there is not repeated here. The
  // product wraps modulo 2^64, which is what FNV expects of unsigned arithmetic.
  std::uint64_t h = 0xcbf29ce484222325ull;
  const auto byte = [&](std::uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
  for (const VertexElement& e : elements) {
    // The name's terminating zero is not hashed.
    for (const char* p = e.semantic_name; *p != 0; ++p) byte(static_cast<std::uint8_t>(*p));
    // The order of these four words is part of the hash; swapping two of them would change the
    // result.
    for (std::uint32_t v : {e.semantic_index, e.format, e.stream, e.offset}) {
      for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  }
  return h;
}

// Packs the format into the low bits and four 3-bit selectors from bit 9 up. Descriptor(57, 0, 1,
// 2, 4) is 57 + 0x1000 + 0x10000 + 0x100000, or 0x111039.
std::uint32_t Descriptor(std::uint32_t format, std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t w) {
  return format | x << 9 | y << 12 | z << 15 | w << 18;
}

// The words of one kind ("container", "microcode") of a title fixture.
std::vector<std::uint32_t> FixtureWords(const char* file, const std::string& kind) {
  // A file that cannot be opened yields no lines and so an empty list, which then fails the
  // comparison with the title's table.
  std::ifstream in(std::string(QUENMARK_SHADER_SOURCE_DIR) + "/title/" + file);
  std::vector<std::uint32_t> words;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string tag, word;
    fields >> tag;
    // Lines with another tag are skipped, and several lines with the wanted tag are joined in file
    // order.
    if (tag != kind) continue;
    while (fields >> word) words.push_back(static_cast<std::uint32_t>(std::stoul(word, nullptr, 16)));
  }
  return words;
}

// Turns a fixed-size table into a vector, so that a difference in length is reported as a mismatch
// and not as a type error.
template <std::size_t N>
std::vector<std::uint32_t> Words(const std::array<std::uint32_t, N>& table) {
  return {table.begin(), table.end()};
}

// The same shader words exist in the fixture files and in the title's tables. Comparing them word
// for word keeps the two copies from drifting apart.
TEST(StandInShaderTable, TheShaderPackagesFixturesHoldTheTitlesWords) {
  EXPECT_EQ(FixtureWords("title_vs.fixture", "container"), Words(kVertexContainer));
  EXPECT_EQ(FixtureWords("title_vs.fixture", "microcode"), Words(kVertexMicrocode));
  EXPECT_EQ(FixtureWords("title_ps.fixture", "container"), Words(kPixelContainer));
  EXPECT_EQ(FixtureWords("title_ps.fixture", "microcode"), Words(kPixelMicrocode));
  EXPECT_EQ(FixtureWords("start_vs.fixture", "container"), Words(kStartVertexContainer));
  EXPECT_EQ(FixtureWords("start_vs.fixture", "microcode"), Words(kStartVertexMicrocode));
  EXPECT_EQ(FixtureWords("start_ps.fixture", "container"), Words(kStartPixelContainer));
  EXPECT_EQ(FixtureWords("start_ps.fixture", "microcode"), Words(kStartPixelMicrocode));
  EXPECT_EQ(FixtureWords("tour_vs.fixture", "container"), Words(kTourVertexContainer));
  EXPECT_EQ(FixtureWords("tour_vs.fixture", "microcode"), Words(kTourVertexMicrocode));
  EXPECT_EQ(FixtureWords("tour_1d_vs.fixture", "container"), Words(kTour1DVertexContainer));
  EXPECT_EQ(FixtureWords("tour_1d_vs.fixture", "microcode"), Words(kTour1DVertexMicrocode));
}

class StandInVertexLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::MapStandInImage(memory_, dispatcher_));
    // The device is a bare block of guest memory; the fixture fills in just the declaration and
    // the stride of stream 0.
    device_ = memory_.SystemHeapAlloc(24576, 128);
    ASSERT_NE(device_, 0u);
    Store(device_ + kDeviceDeclaration, kDeclaration);
    *memory_.TranslateVirtual(device_ + kDeviceStrides) = 5;  // stream 0: 20 bytes
    // This loads the process-wide cache, from which shader entries are identified; a later test
    // finds it already loaded.
    LoadShaderCache(kShaderBackendVulkan);
    ASSERT_TRUE(GlobalShaderCache().loaded) << GlobalShaderCache().failure_reason;
    ASSERT_TRUE(EnsureInlineAreas());
  }
  void TearDown() override {
    // The inline areas are released while the dispatcher is still active and guest memory still
    // exists; the members go only after TearDown.
    ReleaseInlineAreas();
    vantor::runtime::FunctionDispatcher::SetActive(nullptr);
  }
  // Guest memory is big-endian, so the value is byte-swapped on its way in.
  void Store(std::uint32_t address, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(address), value);
  }

  // The order of these members matters: the dispatcher and the thread point at the memory, and the
  // scope points at the thread. Destruction runs in reverse, so the thread is unbound before it
  // and the memory go away.
  vantor::memory::Memory memory_;
  vantor::runtime::FunctionDispatcher dispatcher_{&memory_};
  vantor::runtime::ThreadState thread_{&memory_, 1, 0x70000000};
  vantor::runtime::ThreadState::Scope bound_{&thread_};
  std::uint32_t device_ = 0;
};

TEST_F(StandInVertexLayout, TheTitlesShadersAreIdentifiedExactlyAndTheirLayoutIsBuilt) {
  auto& totals = ShaderRegistryTotals();
  // The totals are process-wide, so the test compares against a starting value instead of
  // expecting exactly 2.
  const std::uint64_t exact = totals.identified_exact;
  PPCContext ctx{};
  // r1 is the guest stack pointer, set to the same address the fixture's thread was given.
  ctx.r1.u64 = 0x70000000;
  // Runs the title's own shader creation; the two lookups that follow depend on the entries it
  // leaves behind.
  sub_82010900(ctx, memory_.virtual_membase());
  const auto vs = FindShaderEntry(memory_.virtual_membase(), kVertexObject, 1);
  const auto ps = FindShaderEntry(memory_.virtual_membase(), kPixelObject, 0);
  ASSERT_NE(vs, nullptr);
  ASSERT_NE(ps, nullptr);
  EXPECT_EQ(vs->microcode.container_size, 72u);
  EXPECT_EQ(vs->microcode.microcode_address, kVertexMicrocodePhysical);
  EXPECT_EQ(ps->microcode.microcode_size, 24u);
  // Identification fills in the package entry, so it must come before the entries and the totals
  // are read.
  vs->Identify();
  ps->Identify();
  EXPECT_EQ(totals.identified_exact, exact + 2);
  ASSERT_NE(vs->package_entry, nullptr);
  ASSERT_NE(ps->package_entry, nullptr);
  EXPECT_EQ(vs->package_entry->name, "vs-000531B5");
  EXPECT_EQ(ps->package_entry->name, "ps-002C5E01");
  EXPECT_EQ(LookupShaderKey(kPixelObject, 0), "ps-002C5E01");
  EXPECT_FALSE(ps->package_entry->filter_override.has_value());
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> fetches = {{0, 1}};
  EXPECT_EQ(ps->package_entry->texture_fetches, fetches);
  std::vector<ShaderSampler> samplers;
  ASSERT_TRUE(ReadShaderSamplers(memory_.virtual_membase(), ps->microcode, samplers));
  ASSERT_EQ(samplers.size(), 1u);
  EXPECT_EQ(samplers[0].name, "s0");
  EXPECT_EQ(samplers[0].register_index, 0u);
  EXPECT_EQ(samplers[0].parameter_type, 12u);

  PPCContext scratch = ctx;
  // These start values describe a shader already matched exactly: its entry is known, with one
  // candidate and no differing words.
  ShaderPackageEntry* identified = vs->package_entry;
  std::uint32_t candidates = 1, differing = 0;
  const auto layout = BuildVertexLayout(scratch, memory_.virtual_membase(), device_, vs.get(), vs->microcode, false,
                                        identified, candidates, differing);
  ASSERT_TRUE(layout->ok) << layout->reason << " " << layout->detail;
  ASSERT_EQ(layout->elements.size(), 2u);
  // The position fills bytes 0 to 11 and the texture coordinate bytes 12 to 19, which is exactly
  // the 20-byte stride.
  const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> expected = {
      {"POSITION", 0, 7, 0, 0}, {"TEXCOORD", 0, 17, 0, 12}};
  for (std::size_t i = 0; i < 2; ++i) {
    const VertexElement& e = layout->elements[i];
    EXPECT_EQ(std::make_tuple(std::string(e.semantic_name), e.semantic_index, e.format, e.stream, e.offset),
              expected[i]);
  }
  EXPECT_EQ(layout->strides, std::vector<std::uint32_t>{20});
  EXPECT_EQ(layout->fetch_constants, std::vector<std::uint32_t>{95});
  EXPECT_NE(layout->declaration_json.find(R"("patched":true,"words_changed":4)"), std::string::npos)
      << layout->declaration_json;
  ASSERT_EQ(layout->fetches.size(), 2u);
  // Selector 4 stands in the components the data does not supply: w for the three-float position,
  // z and w for the two-float coordinate.
  EXPECT_EQ(layout->fetches[0].descriptor, Descriptor(57, 0, 1, 2, 4));
  EXPECT_EQ(layout->fetches[1].descriptor, Descriptor(37, 0, 1, 4, 4));
  EXPECT_EQ(layout->legacy_elements[0].format, 6u);
  EXPECT_EQ(layout->legacy_elements[1].format, 16u);
  // Each instruction takes three words, so the fetch at address 1 starts at word 3 and the one at
  // address 2 at word 6. The third word holds the stride in its low byte and the offset above it,
  // both in 4-byte units: 0x305 is stride 5 and offset 3, or 20 and 12 bytes.
  EXPECT_EQ(layout->patched_microcode[3], 0x05F00000u);
  EXPECT_EQ(layout->patched_microcode[5], 0x00000005u);
  EXPECT_EQ(layout->patched_microcode[6], 0x05F01000u);
  EXPECT_EQ(layout->patched_microcode[8], 0x00000305u);
  // The fixed value is checked against both hashes, so a change made to the two of them alike
  // would still be noticed.
  EXPECT_EQ(ElementsHash(layout->elements), 0x657e71664cad2e36ull);
  EXPECT_EQ(layout->elements_hash, 0x657e71664cad2e36ull);
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(layout->elements_hash));
  RecordProperty("layout_hash", hash);

  // Taken just before the second build, so that the increase of one belongs to that call.
  const std::uint64_t reused = VertexLayoutTotals().reused;
  const auto again = BuildVertexLayout(scratch, memory_.virtual_membase(), device_, vs.get(), vs->microcode, false,
                                       identified, candidates, differing);
  // The same inputs return the same layout object, not merely an equal one, and the counts below
  // still show a single layout.
  EXPECT_EQ(again, layout);
  EXPECT_EQ(VertexLayoutTotals().reused, reused + 1);
  std::string counts;
  EXPECT_NE(ShaderCounts(counts).find(R"("layouts":1,)"), std::string::npos) << counts;
}

}  // namespace
}  // namespace gpu

// Matching a vertex shader's declared elements to its fetch instructions,
// without a declaration (the microcode is used as it is).
#include <gtest/gtest.h>

#include "gpu/host/pipeline_keys.h"
#include "gpu/shaders/guest_shaders.h"
#include "gpu/shaders/vertex_layout.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

// One fetch instruction. The address counts whole instructions, so its words start at index 3 *
// address.
struct FetchWords {
  std::uint32_t address, w0, w1, w2;
};

// w0 of a full vertex fetch of fetch constant 95 into destination register r.
constexpr std::uint32_t FetchW0(std::uint32_t r) { return (31u << 20) | (2u << 25) | (r << 12); }
// The format sits from bit 16 up and the four selectors in the low 12 bits. Tests add bit 30 to
// make it a mini fetch.
constexpr std::uint32_t FetchW1(std::uint32_t format, std::uint32_t selectors) { return format << 16 | selectors; }
// Stride and offset are in 4-byte words, while the finished layout reports bytes: an offset of 3
// here comes out as 12.
constexpr std::uint32_t FetchW2(std::uint32_t stride, std::uint32_t offset) { return stride | offset << 8; }
constexpr std::uint32_t kXyzw = 0 | 1 << 3 | 2 << 6 | 3 << 9;
// Selector 7 masks a component out, so this fetch writes x alone. The matching cases rely on that
// to tell it from a full kXyzw fetch.
constexpr std::uint32_t kX = 0 | 7 << 3 | 7 << 6 | 7 << 9;

// Puts a minimal shader container into guest memory and builds a layout from it directly, with no
// package, title image or registered shader.
class VertexFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    object_ = memory_.SystemHeapAlloc(4096, 4096);
    device_ = memory_.SystemHeapAlloc(24576, 128);
  }
  // Writes the element list where the layout code reads it, then lays out the microcode. The
  // header offset is stored at container + 24, the element count at header + 28 and the elements
  // from header + 36, so with a header at 28 the third element lands at container + 72.
  std::shared_ptr<const VertexLayout> Build(const std::vector<std::uint32_t>& entries,
                                            const std::vector<FetchWords>& fetches) {
    ShaderMicrocode record;
    record.object = object_;
    record.container = object_ + 872;
    const std::uint32_t header = 28;
    Store(record.container + 24, header);
    Store(record.container + header + 24, 0);
    Store(record.container + header + 28, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Store(record.container + header + 36 + 4 * static_cast<std::uint32_t>(i), entries[i]);
    }
    for (const FetchWords& f : fetches) {
      // Grows the code just enough for this instruction and fills gaps with zero words. A fetch at
      // address 1 needs six words, and the three of address 0 stay zero.
      if (record.words.size() < 3 * f.address + 3) record.words.resize(3 * f.address + 3, 0);
      record.words[3 * f.address] = f.w0;
      record.words[3 * f.address + 1] = f.w1;
      record.words[3 * f.address + 2] = f.w2;
    }
    PPCContext scratch{};
    ShaderPackageEntry* identified = nullptr;
    std::uint32_t candidates = 0, differing = 0;
    return BuildVertexLayout(scratch, memory_.virtual_membase(), device_, nullptr, record, false, identified,
                             candidates, differing);
  }
  void Store(std::uint32_t address, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(address), value);
  }

  // The thread refers to the memory and the scope to the thread, so this order also makes them go
  // away safely in reverse.
  vantor::memory::Memory memory_;
  vantor::runtime::ThreadState thread_{&memory_, 1};
  vantor::runtime::ThreadState::Scope bound_{&thread_};
  std::uint32_t object_ = 0, device_ = 0;
};

// n TEXCOORD elements, each its own 32_FLOAT fetch of constant 95 at offset i.
void Texcoords(std::uint32_t n, std::vector<std::uint32_t>& entries, std::vector<FetchWords>& fetches) {
  for (std::uint32_t i = 0; i < n; ++i) {
    // An element holds the instruction address in the low 12 bits, the usage from bit 12 and the
    // usage index from bit 16. For i = 3 that is 0x35004. The index has four bits, so the
    // seventeenth element wraps to 0.
    entries.push_back((1 + i) | 5u << 12 | (i & 15) << 16);
    // With a stride of 16 words, sixteen one-word elements fill it exactly, the last at offset 15.
    fetches.push_back({1 + i, FetchW0(i), FetchW1(36, kX), FetchW2(16, i)});
  }
}

TEST_F(VertexFetch, MatchingRefusesWhatItCannotProve) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> entries;
    std::vector<FetchWords> fetches;
    const char* reason;  // empty: usable
    const char* detail;
  };
  std::vector<std::uint32_t> sixteen, seventeen;
  std::vector<FetchWords> sixteen_fetches, seventeen_fetches;
  Texcoords(16, sixteen, sixteen_fetches);
  Texcoords(17, seventeen, seventeen_fetches);
  // The limits are tried from both sides where possible. Four floats at offset 0 end at word 4 and
  // fit a stride of 4, but at offset 1 they end at word 5 and are refused. In the details, 57345
  // is 14 * 4096 + 1, the raw element, and address 9 lies past a program of two instructions.
  const Case cases[] = {
      {"sixteen elements", sixteen, sixteen_fetches, "", ""},
      {"seventeen elements", seventeen, seventeen_fetches, "vertex-elements-uncovered", R"("count":17)"},
      {"a mini fetch before any full fetch", {1},
       {{1, FetchW0(0), FetchW1(36, kX) | 1u << 30, FetchW2(4, 0)}}, "vertex-fetch-uncovered", ""},
      {"two fetches into one register, told apart by their masks", {1, 2 | 5u << 12},
       {{1, FetchW0(0), FetchW1(38, kXyzw), FetchW2(8, 0)}, {2, FetchW0(0), FetchW1(36, kX), FetchW2(8, 4)}}, "", ""},
      {"two fetches into one register with equal masks", {1, 2 | 5u << 12},
       {{1, FetchW0(0), FetchW1(36, kX), FetchW2(8, 0)}, {2, FetchW0(0), FetchW1(36, kX), FetchW2(8, 4)}},
       "vertex-fetch-match-unproved", R"("address":1,"destination":0,"matches":2)"},
      {"an element ending at the stride", {1}, {{1, FetchW0(0), FetchW1(38, kXyzw), FetchW2(4, 0)}}, "", ""},
      {"an element beyond the stride", {1}, {{1, FetchW0(0), FetchW1(38, kXyzw), FetchW2(4, 1)}},
       "vertex-element-beyond-stride", ""},
      {"one fetch constant with two strides", {1, 2 | 5u << 12},
       {{1, FetchW0(0), FetchW1(36, kX), FetchW2(4, 0)}, {2, FetchW0(1), FetchW1(36, kX), FetchW2(8, 1)}},
       "vertex-stride-conflict", ""},
      {"a usage above 13", {1 | 14u << 12}, {{1, FetchW0(0), FetchW1(36, kX), FetchW2(4, 0)}},
       "vertex-element-invalid", R"("value":57345)"},
      {"an element past the microcode", {9}, {{1, FetchW0(0), FetchW1(36, kX), FetchW2(4, 0)}},
       "vertex-element-invalid", R"("value":9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto layout = Build(c.entries, c.fetches);
    EXPECT_EQ(layout->reason, c.reason) << layout->detail;
    EXPECT_EQ(layout->ok, std::string(c.reason).empty());
    // An empty expected detail means the detail is not compared, not that it has to be empty.
    if (*c.detail != 0) {
      EXPECT_EQ(layout->detail, c.detail);
    }
    // This holds for refused layouts too: elements and fetches are added in pairs, however far the
    // matching got.
    EXPECT_EQ(layout->elements.size(), layout->fetches.size());
    EXPECT_EQ(layout->elements_hash, HashVertexElements(layout->elements)) << "also for a partial list";
    // The fixture stores no declaration in the device, so the layout reports 0 and leaves the
    // microcode unpatched.
    EXPECT_NE(layout->declaration_json.find(R"("declaration":0,"container_flags":0,"patched":false)"),
              std::string::npos);
  }
}

TEST_F(VertexFetch, AnUnreadableProgramHeaderIsRefusedWithoutReadingIt) {
  ShaderMicrocode record;
  record.object = 0x7F000000;  // nothing is allocated there
  record.container = record.object + 872;
  // The fetch itself is well formed, so the refusal comes from the header, which yields a count of
  // 0.
  record.words = {0, 0, 0, FetchW0(0), FetchW1(36, kX), FetchW2(4, 0)};
  PPCContext scratch{};
  ShaderPackageEntry* identified = nullptr;
  std::uint32_t candidates = 0, differing = 0;
  const auto layout = BuildVertexLayout(scratch, memory_.virtual_membase(), device_, nullptr, record, false,
                                        identified, candidates, differing);
  EXPECT_EQ(layout->reason, "vertex-elements-uncovered");
  EXPECT_EQ(layout->detail, R"("count":0)");
}

TEST_F(VertexFetch, ElementsOfOneFetchConstantShareItsStreamSlot) {
  // The fetch constant is 3 * 31 plus the two bits at 25: with 2 there it is 95, and clearing them
  // for the third fetch gives 93. The second is a mini fetch whose own stride of 0 is not used.
  const auto layout = Build({1, 2 | 5u << 12, 3 | 10u << 12},
                            {{1, FetchW0(0), FetchW1(57, kXyzw), FetchW2(6, 0)},
                             {2, FetchW0(1), FetchW1(37, kXyzw) | 1u << 30, FetchW2(0, 3)},
                             {3, FetchW0(2) & ~(2u << 25), FetchW1(6, kXyzw), FetchW2(1, 0)}});
  ASSERT_TRUE(layout->ok) << layout->reason << layout->detail;
  EXPECT_EQ(layout->fetch_constants, (std::vector<std::uint32_t>{95, 93})) << "numbered in order of first use";
  // Six words are 24 bytes and one word is 4, listed in the same order as the constants.
  EXPECT_EQ(layout->strides, (std::vector<std::uint32_t>{24, 4}));
  EXPECT_EQ(layout->elements[1].stream, 0u) << "a mini fetch takes the full fetch's constant";
  EXPECT_EQ(layout->elements[1].offset, 12u);
  // The stream is the position in the constants list, so constant 93, met second, becomes slot 1.
  EXPECT_EQ(layout->elements[2].stream, 1u);
  EXPECT_EQ(std::string(layout->elements[2].semantic_name), "COLOR");
  EXPECT_EQ(layout->legacy_elements[2].format, 28u) << "8_8_8_8 as UNORM";
}

TEST_F(VertexFetch, APositionOfFourFloatsIsATemplateUnlessASelectorIsReserved) {
  const auto plain = Build({1}, {{1, FetchW0(0), FetchW1(38, kXyzw), FetchW2(4, 0)}});
  ASSERT_TRUE(plain->ok);
  EXPECT_EQ(plain->fetches[0].template_flag, 1);
  // The same fetch with selector 6 in w instead of 3. The layout is still usable; just the
  // template flag is lost.
  const auto reserved = Build({1}, {{1, FetchW0(0), FetchW1(38, 0 | 1 << 3 | 2 << 6 | 6 << 9), FetchW2(4, 0)}});
  ASSERT_TRUE(reserved->ok);
  EXPECT_EQ(reserved->fetches[0].template_flag, 0);
  // In the descriptor the reserved 6 is replaced by 3, the component's own position, while x, y
  // and z keep their selectors.
  EXPECT_EQ(reserved->fetches[0].descriptor, 38u | 0 << 9 | 1 << 12 | 2 << 15 | 3 << 18);
}

}  // namespace
}  // namespace gpu

/*
 * Checks ApplyStartPolicy by handing it a draw that fits a policy and changing at most one thing
 * per case. The setup reserves a guest address range, writes two small shaders into its physical
 * view and hashes the same bytes into the policy, so the unchanged draw is selected. The draw
 * points at the fixture's policy, layout and microcode records, so a case can alter those and
 * still reach the call. The outcome is read from the optional refusal, the policy text and the
 * filled request.
 */
#include "gpu/d3d/start_policy_step.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <vector>

#include "digest/sha256.h"

namespace gpu {
namespace {

constexpr std::uint32_t kVertexPhysical = 0x00100000;
constexpr std::uint32_t kPixelPhysical = 0x00100100;

// A guest base whose physical view holds the two shaders' microcode.
class StartPolicyStep : public ::testing::Test {
 public:
  // 4 GiB for the 32-bit guest space plus 0x20000000 bytes for the physical view above it. The
  // reservation has no access rights, so it costs address space rather than memory.
  static constexpr std::size_t kSpan = 0x120000000ull;
  void SetUp() override {
    reserved_ = mmap(nullptr, kSpan, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(reserved_, MAP_FAILED);
    base_ = static_cast<std::uint8_t*>(reserved_);
    // The pixel microcode lies 0x100 bytes after the vertex microcode, so opening this one page
    // covers both.
    std::uint8_t* page = base_ + 0x100000000ull + kVertexPhysical;
    ASSERT_EQ(mprotect(page, 0x1000, PROT_READ | PROT_WRITE), 0);
    const std::uint8_t vertex[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    const std::uint8_t pixel[4] = {0x00, 0x01, 0x10, 0x01};
    std::memcpy(page, vertex, sizeof(vertex));
    std::memcpy(page + (kPixelPhysical - kVertexPhysical), pixel, sizeof(pixel));
    vertex_microcode_ = pixel_microcode_ = {};
    layout_ = {};
    policy_ = {};
    draw_ = {};
    vertex_microcode_.microcode_address = kVertexPhysical;
    vertex_microcode_.microcode_size = 8;
    pixel_microcode_.microcode_address = kPixelPhysical;
    pixel_microcode_.microcode_size = 4;
    layout_.patched_microcode = {0x12345678, 0x9ABCDEF0};  // the patch left the words as they are
    layout_.legacy_complete = true;
    layout_.legacy_elements_hash = 0x77;
    policy_.loaded = policy_.usable = true;
    policy_.name = "start";
    policy_.file_sha256 = "f";
    policy_.vertex_entry = "vs-000531B5";
    policy_.pixel_entry = "ps-002C5E01";
    policy_.vertex_sha256 = Sha256Hex(vertex, sizeof(vertex));
    policy_.pixel_sha256 = Sha256Hex(pixel, sizeof(pixel));
    policy_.vertex_module = std::make_shared<const std::vector<std::uint8_t>>(4, 1);
    draw_.policy = &policy_;
    draw_.base = base_;
    draw_.vertex_entry = "vs-000531B5";
    draw_.pixel_entry = "ps-002C5E01";
    draw_.layout = &layout_;
    draw_.vertex_microcode = &vertex_microcode_;
    draw_.pixel_microcode = &pixel_microcode_;
  }
  void TearDown() override { munmap(reserved_, kSpan); }

  void* reserved_ = nullptr;
  std::uint8_t* base_ = nullptr;
  ShaderMicrocode vertex_microcode_, pixel_microcode_;
  VertexLayout layout_;
  StartPolicy policy_;
  StartPolicyDraw draw_;
};

TEST_F(StartPolicyStep, ThePolicysPairIsDrawnOnlyWithItsExactMicrocode) {
  struct Case {
    const char* name;
    std::function<void(StartPolicyStep&)> change;
    const char* reason;  // empty: selected or not the pair
    const char* text;    // part of the policy text, empty: none written
  };
  const std::vector<Case> cases = {
      {"selected", [](StartPolicyStep&) {}, "", "\"selected\":true"},
      {"alpha-tested variant", [](StartPolicyStep& t) { t.draw_.pixel_variant = 2; },
       "start-policy-microcode-differs", "\"selected\":false"},
      {"other pixel microcode", [](StartPolicyStep& t) { t.policy_.pixel_sha256 = "0"; },
       "start-policy-microcode-differs", "\"ps_spec\":0"},
      {"patched vertex words differ", [](StartPolicyStep& t) { t.layout_.patched_microcode[1] = 0; },
       "start-policy-microcode-differs", "\"selected\":false"},
      {"no legacy elements", [](StartPolicyStep& t) { t.layout_.legacy_complete = false; },
       "start-policy-vertex-format-uncovered", "\"selected\":true"},
      {"unusable", [](StartPolicyStep& t) { t.policy_.usable = false; }, "start-policy-unavailable", ""},
      {"another pair", [](StartPolicyStep& t) { t.draw_.pixel_entry = "ps-00000001"; }, "", ""},
      {"no policy", [](StartPolicyStep& t) { t.policy_.loaded = false; }, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the whole fixture, so a change made by the previous case does not carry over.
    SetUp();
    c.change(*this);
    DrawRequest request;
    std::string text;
    const auto refusal = ApplyStartPolicy(draw_, request, text);
    EXPECT_EQ(refusal ? refusal->reason : "", c.reason);
    // Searching for an empty string succeeds at position 0, so a case without text passes here
    // whatever was written; the check below is what proves that nothing was.
    EXPECT_EQ(text.find(c.text) != std::string::npos, true) << text;
    if (*c.text == '\0') {
      EXPECT_TRUE(text.empty()) << text;
    }
    // Just the first case gets here. Another pair and an unloaded policy give neither refusal nor
    // text, which is how a draw outside the policy is told apart from a refused one.
    if (!refusal && !text.empty()) {
      EXPECT_EQ(request.vertex_shader.name, "start:vs-000531B5");
      EXPECT_EQ(request.pixel_shader.name, "start:ps-002C5E01");
      EXPECT_EQ(request.layout, 0x77u);
      EXPECT_EQ(request.vertex_shader.module, policy_.vertex_module);
    }
    TearDown();
  }
  // The loop's last pass unmapped the range, and the framework calls TearDown again after the
  // body, so it needs a mapping to release.
  SetUp();
}

}  // namespace
}  // namespace gpu

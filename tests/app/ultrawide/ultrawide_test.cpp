/*
 * Checks how a target aspect becomes the projection factor in the title's memory. The fixture maps
 * the page that holds the constant; Apply stores an aspect in the shared setting and runs the
 * patch, and ReadConstant reads the big-endian result back. The setting outlives a test, so the
 * teardown returns it to 0. The last test needs no guest memory and covers the parsing of the
 * setting's text and its registration as a flag.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vantor/byte_order.h>
#include <vantor/cvar.h>
#include <vantor/memory.h>

#include "core_log_capture.h"
#include "ultrawide/ultrawide.h"
#include "ultrawide/ultrawide_settings.h"

namespace quenmark::ultrawide {
namespace {

constexpr uint32_t kPage = 0x826F5000u;

// Guest memory with the title's page holding the projection constant,
// read-only as the loaded image lies.
class Ultrawide : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<vantor::memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    vantor::memory::BaseHeap* heap = memory_->LookupHeap(kPage);
    ASSERT_NE(heap, nullptr);
    ASSERT_TRUE(heap->AllocFixed(kPage, 0x1000, 0x1000,
                                 vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit,
                                 vantor::memory::kMemoryProtectRead | vantor::memory::kMemoryProtectWrite));
    // The shipped value has to be there first, since the patch leaves a constant it does not
    // recognise alone.
    SetConstant(kShippedFactorBits);
    // SetConstant already ends with this protection but ignores the result; here a failure stops
    // the test.
    ASSERT_TRUE(vantor::memory::Protect(Constant(), 4, vantor::memory::PageAccess::kReadOnly, nullptr));
  }
  void TearDown() override {
    TargetAspect().store(0.0);
    memory_.reset();
  }

  uint8_t* Constant() const { return memory_->virtual_membase() + kProjectionConstantAddress; }
  uint32_t ReadConstant() const { return vantor::load_and_swap<uint32_t>(Constant()); }
  void SetConstant(uint32_t bits) {
    // The page lies read-only, so a plain store would fault: it is opened, written and closed
    // again.
    vantor::memory::Protect(Constant(), 4, vantor::memory::PageAccess::kReadWrite, nullptr);
    vantor::store_and_swap<uint32_t>(Constant(), bits);
    vantor::memory::Protect(Constant(), 4, vantor::memory::PageAccess::kReadOnly, nullptr);
  }
  void Apply(double aspect) {
    TargetAspect().store(aspect);
    ApplyTargetAspect(memory_->virtual_membase());
  }

  std::unique_ptr<vantor::memory::Memory> memory_;
  quenmark::testing::CoreLogCapture log_;
};

TEST_F(Ultrawide, FactorFollowsTheAspect) {
  struct Case {
    double aspect;
    float factor;
  };
  // The factor is 1 / aspect but at most 0.5625, which is 9/16: aspect 1.0 would give 1.0 and
  // stays at 0.5625. At 1.7877 the inverse is about 0.5594, yet 0.5625 is expected, so aspects
  // this near to 16:9 count as 16:9. 8.0 is accepted and gives 0.125.
  const Case cases[] = {{0.0, 0.5625f},         {1.0, 0.5625f},         {1.7778, 0.5625f}, {1.7877, 0.5625f},
                        {2.3889, 1 / 2.3889f}, {3.5556, 1 / 3.5556f}, {8.0, 0.125f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aspect);
    // Starts each case from the shipped constant, so no case depends on the factor written before
    // it.
    SetConstant(kShippedFactorBits);
    Apply(c.aspect);
    EXPECT_EQ(ReadConstant(), std::bit_cast<uint32_t>(c.factor));
  }
  EXPECT_EQ(fmt::format("{:.6f}", 1 / 2.3889f), "0.418603");
  EXPECT_EQ(fmt::format("{:.6f}", 1 / 3.5556f), "0.281246");
}

TEST_F(Ultrawide, RefusesAspectsOutOfRangeWithAWarning) {
  // 8.0001 lies just past the largest accepted aspect. NaN is listed because it compares false
  // with everything and could slip through a check that only rejects values below or above a
  // bound.
  const double aspects[] = {8.0001, -1.0, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  for (double aspect : aspects) {
    SCOPED_TRACE(aspect);
    log_.Clear();
    Apply(aspect);
    EXPECT_EQ(ReadConstant(), kShippedFactorBits);
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_NE(lines[0].text.find("[quenmark] ultrawide: invalid target aspect"), std::string::npos);
  }
}

TEST_F(Ultrawide, WritesOnceForTheSameAspectAndGoesBackTo916) {
  Apply(2.3889);
  // The factor is already in place, so the second call must neither write nor log.
  Apply(2.3889);
  EXPECT_EQ(log_.Matching("projection factor updated"),
            std::vector<std::string>{
                "[quenmark] ultrawide: projection factor updated to 0.418603 (target aspect 2.3889)"});
  EXPECT_EQ(LastWrittenFactorBits(), std::bit_cast<uint32_t>(1 / 2.3889f));
  // Going back to 0 restores the shipped bits and is logged as an update like the first one.
  Apply(0.0);
  EXPECT_EQ(ReadConstant(), kShippedFactorBits);
  EXPECT_EQ(log_.Matching("projection factor updated").size(), 2u);
}

TEST_F(Ultrawide, LeavesAForeignConstantAlone) {
  // 0x3F000000 is 0.5, neither the shipped 0.5625 (3F100000) nor a factor the patch wrote.
  SetConstant(0x3F000000u);
  Apply(2.3889);
  EXPECT_EQ(ReadConstant(), 0x3F000000u);
  const auto lines = log_.Matching("projection constant mismatch at 826F5108 (expected 3F100000 or");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("found 3F000000)"), std::string::npos);
}

TEST_F(Ultrawide, NullBaseDoesNothing) {
  // A valid aspect is set, so only the null base can hold the patch back.
  TargetAspect().store(2.3889);
  ApplyTargetAspect(nullptr);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST(UltrawideSetting, AcceptsOnlyAWholeNumber) {
  // The text must be a number to its last character. Decimals, exponents and leading blanks pass,
  // but an empty text or anything after the number, even one blank, is refused.
  const std::pair<const char*, bool> texts[] = {{"2.3889", true}, {"  1.5", true}, {"0", true},  {"1e0", true},
                                                {"", false},      {"2.3x", false}, {"abc", false}, {"2 ", false}};
  for (const auto& [text, accepted] : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseAspect(text).has_value(), accepted);
  }
  EXPECT_FALSE(vantor::cvar::SetFlagByName("ultrawide_target_aspect", "2.5abc"));
  EXPECT_TRUE(vantor::cvar::SetFlagByName("ultrawide_target_aspect", "2.5"));
  // The flag's text form has six decimals, whatever was typed.
  EXPECT_EQ(vantor::cvar::GetFlagByName("ultrawide_target_aspect"), "2.500000");
  const vantor::cvar::FlagEntry* entry = vantor::cvar::GetFlagInfo("ultrawide_target_aspect");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->default_text, "0.000000");
  EXPECT_EQ(entry->lifecycle, vantor::cvar::Lifecycle::kLive);
  EXPECT_EQ(entry->type, vantor::cvar::FlagType::kDouble);
  // Returns the process-wide flag to its default for the tests that follow.
  vantor::cvar::SetFlagByName("ultrawide_target_aspect", "0");
}

}  // namespace
}  // namespace quenmark::ultrawide

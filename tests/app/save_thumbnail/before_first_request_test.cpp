/*
 * Drives the capture hook in a process where no request has been made, so its answer can rest only
 * on the thumbnail's own words in guest memory. Each case stores those words, calls the hook and
 * compares r3, the number of calls that reached the replaced routine and a word of the object.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <vantor/byte_order.h>

#include "core_log_capture.h"
#include "save_thumbnail/save_thumbnail.h"

namespace {

int captures = 0;
std::vector<uint8_t> guest(0x1000, 0);

constexpr uint32_t kThumbnail = 0x100;
constexpr uint32_t kObject = 0x200;

void Store(uint32_t address, uint32_t value) { vantor::store_and_swap<uint32_t>(guest.data() + address, value); }
uint32_t Load(uint32_t address) { return vantor::load_and_swap<uint32_t>(guest.data() + address); }

TEST(SaveThumbnailBeforeAnyRequest, SkipsOnlyAThumbnailStillInUse) {
  struct Case {
    uint32_t word16;
    uint32_t word12;
    bool skipped;
  };
  // Only 1 in word 16 together with a nonzero word 12 is a skip; {1, 0} and {2, 5} each meet half
  // of that and go through.
  const Case cases[] = {{1, 5, true}, {1, 0, false}, {2, 5, false}, {0, 0, false}};
  quenmark::testing::CoreLogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.word16 << " " << c.word12);
    captures = 0;
    Store(kThumbnail + 16, c.word16);
    Store(kThumbnail + 12, c.word12);
    Store(kObject + 56, kThumbnail);
    Store(kObject + 8, 7);
    Store(kObject + 60, 7);
    PPCContext ctx{};
    ctx.r3.u64 = kObject;
    sub_8211D878(ctx, guest.data());
    // The replaced routine sets r3 to 0, so a 1 here can only come from the hook itself.
    EXPECT_EQ(ctx.r3.u32, c.skipped ? 1u : 0u);
    EXPECT_EQ(captures, c.skipped ? 0 : 1);
    EXPECT_EQ(Load(kObject + 8), c.skipped ? 0u : 7u);
  }
  for (const std::string& line : log.Matching("save thumbnail capture skipped")) {
    EXPECT_NE(line.find("thumbnail 00000100 still in use"), std::string::npos) << line;
  }
}

}  // namespace

// The title's routines; this program never requests a thumbnail.
PPC_FUNC_IMPL(__imp__sub_820ECD38) {
  (void)ctx;
  (void)base;
  ADD_FAILURE() << "no request in this program";
}
PPC_FUNC_IMPL(__imp__sub_8211D878) {
  (void)base;
  ++captures;
  ctx.r3.u64 = 0;
}

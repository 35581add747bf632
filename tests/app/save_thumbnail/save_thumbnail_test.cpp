/*
 * Runs the request, capture and free hooks over one guest buffer and checks which calls reach the
 * routines behind them. The replaced routines and the free's consumers, defined at the end, append
 * to one shared call list, which gives both the count and the order. The fixture empties that list
 * and the buffer before each test, but request numbers, noted frees and the count of logged skips
 * last for the whole process. Some log checks therefore allow for what earlier tests left behind.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vantor/byte_order.h>
#include <vantor/thread_state.h>

#include "core_log_capture.h"
#include "gpu/host/destruction_order.h"
#include "gpu/diagnostics/crash_dump.h"
#include "gpu/interpolation/tick/guest_frees.h"
#include "save_thumbnail/save_thumbnail.h"

namespace {

// What the replaced routines and the free's consumers saw, in call order.
std::vector<std::string> calls;
// What the replaced capture routine answers in r3; 0 stands for a capture that did not happen.
uint32_t capture_result = 1;
std::vector<uint8_t> guest(0x10000, 0);

constexpr uint32_t kThumbnail = 0x1000;
constexpr uint32_t kOther = 0x2000;
constexpr uint32_t kObject = 0x3000;

uint32_t Load(uint32_t address) { return vantor::load_and_swap<uint32_t>(guest.data() + address); }
void Store(uint32_t address, uint32_t value) { vantor::store_and_swap<uint32_t>(guest.data() + address, value); }

void Request(uint32_t thumbnail) {
  PPCContext ctx{};
  ctx.r3.u64 = thumbnail;
  sub_820ECD38(ctx, guest.data());
}

// Runs the capture hook on the object holding thumbnail; answers r3.
uint32_t Capture(uint32_t thumbnail) {
  Store(kObject + 56, thumbnail);
  // Nonzero marks in both words, refilled on every call, let Skipped() tell words the hook zeroed
  // from words it left alone.
  Store(kObject + 8, 0xAAAA);
  Store(kObject + 60, 0xBBBB);
  PPCContext ctx{};
  ctx.r3.u64 = kObject;
  sub_8211D878(ctx, guest.data());
  return ctx.r3.u32;
}

// Each register gets a different value, so swapped arguments would show in the recorded ring line.
void Free(uint32_t block) {
  PPCContext ctx{};
  ctx.r3.u64 = 7;
  ctx.r4.u64 = block;
  ctx.r5.u64 = 8;
  ctx.r6.u64 = 9;
  ctx.lr = 0x82001234;
  sub_820C0018(ctx, guest.data());
}

bool Skipped() { return Load(kObject + 8) == 0 && Load(kObject + 60) == 0; }

class SaveThumbnail : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    capture_result = 1;
    std::fill(guest.begin(), guest.end(), 0);
  }
  size_t Captures() const {
    size_t n = 0;
    for (const std::string& call : calls) n += call == "capture";
    return n;
  }
  quenmark::testing::CoreLogCapture log_;
};

TEST_F(SaveThumbnail, CapturesOncePerRequest) {
  Request(kThumbnail);
  EXPECT_EQ(Capture(kThumbnail), 1u);
  EXPECT_FALSE(Skipped());
  EXPECT_EQ(Capture(kThumbnail), 1u);
  EXPECT_TRUE(Skipped());
  EXPECT_EQ(Captures(), 1u);
  // Sums the two expected kinds of line against the total, so a line of another kind fails the
  // test. A fixed count would not do, because the skip line is missing once the process has logged
  // 32 skips.
  EXPECT_EQ(log_.Matching("save thumbnail captured: thumbnail 00001000, request #").size() +
                log_.Matching("already captured for its request").size(),
            log_.Lines().size());
}

TEST_F(SaveThumbnail, RetriesACaptureThatDidNotHappen) {
  Request(kThumbnail);
  // An answer of 0 leaves the request open, so the second call must reach the routine again
  // instead of being skipped.
  capture_result = 0;
  EXPECT_EQ(Capture(kThumbnail), 0u);
  capture_result = 1;
  EXPECT_EQ(Capture(kThumbnail), 1u);
  EXPECT_EQ(Captures(), 2u);
}

TEST_F(SaveThumbnail, SkipsStaleFreedAndBusyThumbnails) {
  Request(kThumbnail);
  // The other thumbnail is freed too, yet its skip is logged as stale, since it never was the
  // thumbnail of the last request.
  Free(kOther);
  EXPECT_EQ(Capture(kOther), 1u);
  EXPECT_TRUE(Skipped());
  Free(kThumbnail);
  EXPECT_EQ(Capture(kThumbnail), 1u);
  EXPECT_TRUE(Skipped());
  EXPECT_EQ(Captures(), 0u);
  const auto stale = log_.Matching("thumbnail 00002000 not the thumbnail of the last request");
  const auto freed = log_.Matching("thumbnail 00001000 freed before its capture");
  // Both lines unless an earlier test used up the 32 logged skips.
  EXPECT_EQ(stale.size(), freed.size());
  // A new request makes the thumbnail capturable again.
  Request(kThumbnail);
  EXPECT_EQ(Capture(kThumbnail), 1u);
  EXPECT_EQ(Captures(), 1u);
}

TEST_F(SaveThumbnail, SkipsAFreedThumbnailBecauseTheFreeWasNotedFirst) {
  Request(kThumbnail);
  Free(kThumbnail);
  // 4096 is kThumbnail in decimal, and the closing 0 is the thread id when no ThreadState is in
  // scope. The routine's own "free" comes last: the consumers hear of the block before it is given
  // back.
  EXPECT_EQ(calls, (std::vector<std::string>{"request", "ring 7 4096 8 9 82001234 0", "tick 4096", "destruction", "free"}));
  Capture(kThumbnail);
  EXPECT_TRUE(Skipped());
}

TEST_F(SaveThumbnail, HandsTheGuestThreadIdToTheFreesRing) {
  vantor::runtime::ThreadState state(nullptr, 42);
  vantor::runtime::ThreadState::Scope scope(&state);
  Free(kOther);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "ring 7 8192 8 9 82001234 42");
}

TEST_F(SaveThumbnail, LogsOnlyTheFirst32Skips) {
  Request(kThumbnail);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(Capture(kOther), 1u);
    EXPECT_TRUE(Skipped());
  }
  const auto lines = log_.Matching("save thumbnail capture skipped");
  // An upper bound, as earlier tests in the same process may have used up part of the 32.
  EXPECT_LE(lines.size(), 32u);
  for (const std::string& line : lines) {
    // Reads the skip's number after "(#"; stoi stops at the first character that is no digit.
    const int k = std::stoi(line.substr(line.rfind("(#") + 2));
    EXPECT_LE(k, 32);
  }
  EXPECT_EQ(Captures(), 0u);
}

TEST_F(SaveThumbnail, RequestNumbersSkipZeroAfterTheWrap) {
  // The numbering restarts below every number the guard still remembers, as
  // it does after 2^32 - 1 requests: earlier captures and frees name numbers
  // of at least 2.
  for (int i = 0; i < 2; ++i) {
    Request(kOther);
    Capture(kOther);
    Free(kOther);
  }
  // One more step from 0xFFFFFFFF wraps to 0, so the next request must be logged as #1 and never
  // as #0.
  quenmark::save_thumbnail::SetRequestCounterForTesting(0xFFFFFFFFu);
  Request(kThumbnail);
  EXPECT_EQ(Capture(kThumbnail), 1u);
  EXPECT_FALSE(Skipped());
  EXPECT_EQ(log_.Matching("save thumbnail captured: thumbnail 00001000, request #1").size(), 1u);
  EXPECT_TRUE(log_.Matching("request #0").empty());
  // Leaves the freed number behind the counter for the tests that follow.
  Request(kOther);
  Free(kOther);
}

TEST_F(SaveThumbnail, CaptureObjectsWithoutAThumbnailGoThrough) {
  // A zero at +56 means there is no thumbnail to guard, so the routine runs although nothing was
  // requested.
  EXPECT_EQ(Capture(0), 1u);
  EXPECT_EQ(Captures(), 1u);
  EXPECT_FALSE(Skipped());
}

}  // namespace

PPC_FUNC_IMPL(__imp__sub_820ECD38) {
  (void)ctx;
  (void)base;
  calls.push_back("request");
}
PPC_FUNC_IMPL(__imp__sub_8211D878) {
  (void)base;
  calls.push_back("capture");
  ctx.r3.u64 = capture_result;
}
PPC_FUNC_IMPL(__imp__sub_820C0018) {
  (void)ctx;
  (void)base;
  calls.push_back("free");
}

namespace gpu {
void RecordGuestFree(uint32_t r3, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t return_address,
                     uint32_t thread_id) {
  calls.push_back(fmt::format("ring {} {} {} {} {:08X} {}", r3, r4, r5, r6, return_address, thread_id));
}
namespace tick {
void NoteGuestFree(uint32_t address) { calls.push_back(fmt::format("tick {}", address)); }
}  // namespace tick
namespace destruction_order {
void NoteFree() { calls.push_back("destruction"); }
}  // namespace destruction_order
}  // namespace gpu

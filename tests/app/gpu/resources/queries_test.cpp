// The query hooks on a title device: occlusion answers per tile, readiness by
// the title's fences, screen-extent refusals and skips, the stops.
#include "gpu/resources/queries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "../d3d/device_fixture.h"

namespace gpu {
namespace {

const bool diagnostics_on = (::setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1), true);

// Aborts if called, so a hook that handed a query to the title's own routine would end the test.
void NeverRuns(PPCContext&, std::uint8_t*) { std::abort(); }

class Queries : public testing::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    query_ = memory_.SystemHeapAlloc(160, 64);
    completed_ = memory_.SystemHeapAlloc(4, 4);
    data_ = memory_.SystemHeapAlloc(128, 4);
    ASSERT_TRUE(query_ != 0 && completed_ != 0 && data_ != 0);
    ASSERT_TRUE(memory_.LookupHeap(0xC0000000)->Alloc(0x10000, 0x1000, 3, 4, false, &tiles_));
    for (std::uint32_t i = 0; i < 160; i += 4) Store(query_ + i, 0);
    Store(query_, device_);
    Set(10896, completed_);
    // Thirty addresses fill the words at 28 to 144, each naming a 64-byte tile buffer.
    for (std::uint32_t k = 0; k < 30; ++k) Store(query_ + 28 + 4 * k, tiles_ + 64 * k);
  }
  void Store(std::uint32_t address, std::uint32_t value) {
    vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(address), value);
  }
  std::uint32_t Load(std::uint32_t address) {
    return vantor::load_and_swap<std::uint32_t>(memory_.TranslateVirtual(address));
  }
  // Flag 2 begins the query and flag 1 ends it; both must return 0.
  void Issue(std::uint32_t flags) {
    ctx_.r3.u64 = query_;
    ctx_.r4.u64 = flags;
    QueryIssueHook(ctx_, base(), &NeverRuns);
    EXPECT_EQ(ctx_.r3.u64, 0u);
  }
  // Returns 0 when the answer is ready and 1 while it is pending.
  std::uint32_t GetData(std::uint32_t size = 4) {
    ctx_.r3.u64 = query_;
    ctx_.r4.u64 = data_;
    ctx_.r5.u64 = size;
    QueryGetDataHook(ctx_, base(), &NeverRuns);
    return ctx_.r3.u32;
  }
  // Fences: the query is ended at `ended`, the title has completed `completed`.
  void Fences(std::uint32_t ended, std::uint32_t completed) {
    Set(10908, ended);
    Store(completed_, completed);
  }

  std::uint32_t query_ = 0, completed_ = 0, data_ = 0, tiles_ = 0;
};

TEST_F(Queries, OcclusionCountsThousandSamplesPerTile) {
  struct Case {
    bool tiling;
    std::uint32_t device_tiles, ended, completed;
    std::uint32_t result, value;
  };
  // Without tiling one tile counts, although the device's tile word is 0, giving 1000; with tiling
  // on, three tiles give 3000. In the last case the completed fence 4 is short of 5, so the result
  // is 1 and the value written is 1, not a sample count.
  const Case cases[] = {
      {false, 0, 5, 5, 0, 1000},
      {true, 3, 5, 6, 0, 3000},
      {false, 0, 5, 4, 1, 1},  // pending before the fence
  };
  for (const Case& c : cases) {
    Store(query_ + 4, 9);
    SetByte(10940, c.tiling ? 0x20 : 0);
    Set(12740, c.device_tiles);
    Fences(c.ended, c.ended);
    Issue(2);
    Issue(1);
    Store(completed_, c.completed);
    // Moves the device's fence on after the end. Readiness has to use the fence taken at Issue(1):
    // in the first case 5 is complete, while a check against the current 6 would still be pending.
    Set(10908, c.ended + 1);
    EXPECT_EQ(GetData(), c.result) << c.value;
    EXPECT_EQ(Load(data_), c.value);
    // Guest words are big-endian, so this is bit 31 of the word at 20; it is set only once the
    // answer is ready.
    EXPECT_EQ((*memory_.TranslateVirtual(query_ + 20) & 0x80) != 0, c.result == 0);
  }
}

TEST_F(Queries, EventsAndScreenExtents) {
  Store(query_ + 4, 8);
  EXPECT_EQ(GetData(), 0u);  // never ended: never pending
  EXPECT_EQ(Load(data_), 1u);
  Store(data_, 77);
  EXPECT_EQ(GetData(3), 0u);  // a buffer too small for the value is left alone
  EXPECT_EQ(Load(data_), 77u);
  Store(query_ + 4, 10);
  EXPECT_STOP(GetData(), "B7F8-screen-extent", 86);
  EXPECT_STOP(Issue(2), "B570-screen-extent", 86);
}

TEST_F(Queries, SkippedScreenExtentsAnswerZeros) {
  ::setenv("VANTOR_NATIVE_GUARD_CENSUS", "1", 1);
  // The child re-executes the test from its start, so the variable is set there before the hooks
  // run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // All 128 bytes start as ones; asking for 100 clears the first 64 and leaves the word at 64
  // alone.
  EXPECT_EXIT(
      {
        Store(query_ + 4, 10);
        for (std::uint32_t i = 0; i < 128; i += 4) Store(data_ + i, 0xFFFFFFFF);
        Fences(5, 5);
        Issue(1);
        const bool ready = GetData(100) == 0;
        const bool zeros = Load(data_) == 0 && Load(data_ + 60) == 0 && Load(data_ + 64) == 0xFFFFFFFF;
        std::_Exit(ready && zeros ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("VANTOR_NATIVE_GUARD_CENSUS");
}

TEST_F(Queries, Stops) {
  Store(query_ + 4, 9);
  SetByte(10940, 0x20);
  // One tile more than the query's thirty buffers.
  Set(12740, 31);
  EXPECT_STOP(Issue(2), "B570-tiles", 88);
  Set(12740, 1);
  Store(query_ + 28, 0xDFFFFFF0);  // its 64 bytes would pass the physical space
  EXPECT_STOP(Issue(2), "B570-buffers", 88);
  Store(query_ + 28, tiles_);
  Store(query_ + 148, 31);
  EXPECT_STOP(GetData(), "B7F8-buffers", 88);
  Store(query_ + 148, 0);
  Store(query_, device_ + 4);
  EXPECT_STOP(Issue(2), "B570-device", 88);
  EXPECT_STOP(GetData(), "B7F8-device", 88);
}

}  // namespace
}  // namespace gpu

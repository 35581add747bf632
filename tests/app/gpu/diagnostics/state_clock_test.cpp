/*
 * Runs single time-base reads through gpu::ReadStateClock against a fake guest memory and checks
 * the 64-bit answer, the fallback calls and the clock's own bookkeeping. Read builds a fresh
 * context, passes RealTimeBase as the title's own read and takes the big-endian result back from
 * kOut. Event counters are planted in guest memory relative to kDevice, so a test moves time by
 * storing a new count and reading again. The StateClock carries its state from one read to the
 * next, which makes the order of reads within a test matter.
 */
#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <vantor/byte_order.h>

#include "gpu/diagnostics/state_capture_config.h"
#include "gpu/diagnostics/state_clock.h"
#include "guest_buffer.h"

namespace {

constexpr std::uint32_t kDevice = 0x1000;
constexpr std::uint32_t kOut = 0x8000;
constexpr std::uint32_t kStack = 0x9000;
// Has a nonzero upper word and distinct low bytes, so a dropped half or a wrong byte order changes
// the value read back.
constexpr std::uint64_t kRealTime = 0x0000000123456789ull;

std::vector<std::uint8_t>& guest = gpu::testing::GuestBuffer();
int replaced_calls = 0;

void Store(std::uint32_t address, std::uint32_t value) { gpu::testing::StoreGuestWord(address, value); }

// The title's own time-base read: the real time at r3, 1 in r3.
void RealTimeBase(PPCContext& ctx, std::uint8_t* base) {
  ++replaced_calls;
  vantor::store_and_swap<std::uint64_t>(base + ctx.r3.u32, kRealTime);
  ctx.r3.u64 = 1;
}

class StateClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::fill(guest.begin(), guest.end(), 0);
    replaced_calls = 0;
  }

  // One time-base read; answers the 64-bit value stored and checks r3 is 1.
  std::uint64_t Read(std::int32_t mode, std::uint32_t lr = 0x82100010) {
    PPCContext ctx{};
    // The upper half is filled with ones because only the low 32 bits are the guest address. The
    // 64-bit check below then also proves that the whole register was overwritten with 1.
    ctx.r3.u64 = 0xFFFFFFFF00000000ull | kOut;
    ctx.r1.u64 = kStack;
    ctx.lr = lr;
    gpu::ReadStateClock(clock, mode, ctx, guest.data(), RealTimeBase, gpu::testing::ReadGuestBuffer);
    EXPECT_EQ(ctx.r3.u64, 1u);
    return vantor::load_and_swap<std::uint64_t>(guest.data() + kOut);
  }

  void SetCounter(std::uint32_t offset, std::uint32_t value) { Store(kDevice + offset, value); }

  // New for each TEST_F, but SetUp leaves it alone, so a test that loops over modes keeps its
  // state unless it resets the fields itself.
  gpu::StateClock clock;
};

TEST_F(StateClockTest, OffAndInvalidModesAnswerTheTitlesOwnTime) {
  for (std::int32_t mode : {gpu::kStateClockOff, gpu::kStateClockInvalid}) {
    clock.device = kDevice;
    EXPECT_EQ(Read(mode), kRealTime);
  }
  EXPECT_EQ(replaced_calls, 2);
  EXPECT_EQ(clock.calls, 0u);
}

TEST_F(StateClockTest, FrozenModesHoldOneSecondUntilTheFirstSwap) {
  for (std::int32_t mode : {gpu::kStateClockFlipFrozen, gpu::kStateClockStartFrozen}) {
    // Zeroes the output buffer again, so the second mode can't pass on bytes left by the first.
    SetUp();
    EXPECT_EQ(Read(mode), gpu::kFrozenTimeBase);
    // 50,000,000 ticks as a big-endian 64-bit value.
    const std::array<std::uint8_t, 8> expected = {0x00, 0x00, 0x00, 0x00, 0x02, 0xFA, 0xF0, 0x80};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), guest.begin() + kOut)) << mode;
  }
  EXPECT_EQ(replaced_calls, 0);
}

TEST_F(StateClockTest, FrozenModesCountFlipsFromTheSwitch) {
  clock.device = kDevice;
  SetCounter(gpu::kDeviceFlipCounter, 40);
  EXPECT_EQ(Read(gpu::kStateClockStartFrozen), gpu::kFrozenTimeBase);
  // Makes flip 40 the zero point. At flip 42 the clock has moved 42 - 40 = 2 flips, giving
  // 50,000,000 + 2 * 1,666,666 = 53,333,332.
  gpu::SwitchFrozenClock(clock, 40);
  SetCounter(gpu::kDeviceFlipCounter, 42);
  EXPECT_EQ(Read(gpu::kStateClockStartFrozen), gpu::kFrozenTimeBase + 2 * 1666666u);
  EXPECT_EQ(clock.last, gpu::kFrozenTimeBase + 2 * 1666666u);
  EXPECT_EQ(clock.calls, 2u);
}

struct CountedCase {
  const char* what;
  std::int32_t mode;
  std::uint32_t offset;
  std::uint32_t start;
  std::uint32_t events;
  std::uint64_t advance;
};

TEST_F(StateClockTest, CountedModesSwitchOnceThenMoveByWholeEvents) {
  // A flip is worth 1,666,666 ticks and a vblank 833,333. In the wrap case the counter goes from
  // 0xFFFFFFFE to 1, and the unsigned 32-bit difference is still 3 events, or 4,999,998 ticks.
  const std::vector<CountedCase> cases = {
      {"flip", gpu::kStateClockFlip, gpu::kDeviceFlipCounter, 7, 3, 4999998},
      {"flip across a wrap", gpu::kStateClockFlip, gpu::kDeviceFlipCounter, 0xFFFFFFFEu, 3, 4999998},
      {"vblank", gpu::kStateClockVblank, gpu::kDeviceVblankCounter, 100, 2, 1666666},
  };
  for (const CountedCase& c : cases) {
    SetUp();
    EXPECT_EQ(Read(c.mode), kRealTime) << c.what << ": before the device is known";
    EXPECT_FALSE(clock.switched) << c.what;
    clock.device = kDevice;
    SetCounter(c.offset, c.start);
    EXPECT_EQ(Read(c.mode), kRealTime) << c.what << ": the switching read";
    EXPECT_TRUE(clock.switched) << c.what;
    EXPECT_EQ(Read(c.mode), kRealTime) << c.what << ": no event yet";
    SetCounter(c.offset, c.start + c.events);
    EXPECT_EQ(Read(c.mode), kRealTime + c.advance) << c.what;
    // Of the four reads, the one without a device and the switching one take the real time; the
    // later two are worked out from the counter.
    EXPECT_EQ(replaced_calls, 2) << c.what;
    EXPECT_EQ(clock.v0, c.start) << c.what;
    EXPECT_EQ(clock.calls, 3u) << c.what;
    // The clock outlives the loop pass, so these go back to their starting values or the next case
    // would begin already switched.
    clock.device = 0;
    clock.switched = false;
    clock.calls = 0;
  }
}

TEST_F(StateClockTest, TheCensusCountsReadersByThreadLrAndCaller) {
  clock.device = kDevice;
  Read(gpu::kStateClockFlipFrozen);
  EXPECT_TRUE(clock.census.empty()) << "the census is off until recording starts";

  clock.census_on = true;
  Store(kStack, 0x9100);        // back chain
  Store(0x9100 - 8, 0x82005550);  // the caller's saved lr
  Read(gpu::kStateClockFlipFrozen, 0x82100010);
  Read(gpu::kStateClockFlipFrozen, 0x82100010);
  // The saved lr is looked up 8 bytes below the chain, which for 0 wraps to 0xFFFFFFF8. That can't
  // be read, so the caller is recorded as 0 and the read is still counted.
  Store(kStack, 0);  // a chain of 0 points at the top of the address space
  Read(gpu::kStateClockFlipFrozen, 0x82100020);
  Store(kStack, 0x7FFF0000);  // beyond the readable memory
  Read(gpu::kStateClockFlipFrozen, 0x82100030);

  const gpu::ClockCensus expected = {{{0u, 0x82100010u, 0x82005550u}, 2u},
                                     {{0u, 0x82100020u, 0u}, 1u},
                                     {{0u, 0x82100030u, 0u}, 1u}};
  EXPECT_EQ(clock.census, expected);
}

}  // namespace

// Title routines run under the inline-cursor guard, Kick, the scene item with
// its tail flush, and the interrupt requests written inside a guarded call.
#include "gpu/d3d/guarded_calls.h"

#include "device_fixture.h"

namespace gpu::testing {
namespace {

// What the guarded test routines do, set by each test.
std::uint32_t consume = 0;
// Holds the predicate byte as the routine found it. A test can't read that value after the call,
// because the guard has put the old byte back by then.
std::uint8_t predicate_seen = 0;
// Starts at 1, so a later 0 can only be the answer of the nested guard call.
std::uint32_t inner_result = 1;
std::uint32_t device = 0;
int flushes = 0;

// Writes `consume` bytes into the open window.
void Consume(PPCContext& ctx, std::uint8_t* base) {
  (void)ctx;
  DeviceWords words(base, device);
  predicate_seen = words.Byte(kPredicateByte);
  words.Store(kWriteCursor, words.Load(kWriteCursor) + consume);
}

// Calls the guard from inside a routine the guard is already running. The nested call names the
// same device, so it meets a window that is already open.
void Reenter(PPCContext& ctx, std::uint8_t* base) {
  inner_result = GuardInlineCursor(ctx, base, device, Consume, "Inner", false);
}

// The scene item: asks the flush service `flushes` times and writes one
// 16-byte tail packet after each answer (closing the window again before the
// next ask).
void SceneItem(PPCContext& ctx, std::uint8_t* base) {
  DeviceWords words(base, device);
  for (int i = 0; i < flushes; ++i) {
    if (i > 0) words.Store(kWriteCursor, kCursorClosed);
    // The request is made on a copy, so the answer in r3 and the changed lr never reach the scene
    // item's own context.
    PPCContext call = ctx;
    call.r3.u64 = device;
    call.lr = kSceneFlushReturn;
    if (!ProvideInlineDiscard(call, base)) return;
    // On success r3 holds the start of the discard window. Moving the cursor 16 bytes past it
    // stands for one written tail packet.
    words.Store(kWriteCursor, call.r3.u32 + 16);
  }
}

class Guarded : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    // The guarded routines are plain function pointers and can't capture the fixture, so they find
    // the device address through this variable.
    device = device_;
    consume = 0;
    // An arbitrary marker. ExpectClosed looks for it again, which shows that the guard restores
    // the window end it found instead of clearing it.
    Set(kWindowEnd, 0x1234);
  }
  std::uint32_t Guard(PPCFunc* routine, bool allow_predicated = true) {
    return GuardInlineCursor(ctx_, base(), device_, routine, "Test", allow_predicated);
  }
  void ExpectClosed() {
    EXPECT_EQ(Get(kWriteCursor), kCursorClosed);
    EXPECT_EQ(Get(kWindowLimit), 0u);
    EXPECT_EQ(Get(kWindowEnd), 0x1234u);
  }
};

TEST_F(Guarded, TheRoutineRunsInTheDiscardWindowAndItsBytesAreCounted) {
  // 0xC100 bytes is the largest use accepted here. One more word, 0xC104, stops below.
  for (const std::uint32_t bytes : {0u, 16u, 0xC100u}) {
    consume = bytes;
    EXPECT_EQ(Guard(Consume), bytes);
    ExpectClosed();
  }
  consume = 0xC104;
  EXPECT_STOP(Guard(Consume), "Test-discard-unproved", 88);
}

TEST_F(Guarded, APredicatedCallRunsUnpredicatedWhereAllowed) {
  // Only the low bit is cleared for the call: 0x81 is seen as 0x80 by the routine and is 0x81
  // again afterwards.
  SetByte(kPredicateByte, 0x81);
  const std::uint64_t commits = CurrentInlineCounters().unpredicated_commits;
  Guard(Consume);
  EXPECT_EQ(predicate_seen, 0x80);
  EXPECT_EQ(GetByte(kPredicateByte), 0x81);
  EXPECT_EQ(CurrentInlineCounters().unpredicated_commits, commits + 1);
  EXPECT_STOP(Guard(Consume, false), "Test-predicated-path-uncovered", 86);
  ctx_.r3.u64 = device_;
  EXPECT_STOP(KickHook(ctx_, base(), Consume), "Kick-predicated-path-uncovered", 86);
}

TEST_F(Guarded, AnOpenWindowOrAWrongDeviceStops) {
  // The window limit is set in the same expression as the call, so the guard meets a window that
  // doesn't look closed.
  EXPECT_STOP([&] { Set(kWindowLimit, 4); Guard(Consume); }(), "Test-cursor-state", 88);
  EXPECT_STOP([&] { SetBeginVerticesThread(1); Guard(Consume); }(), "Test-cursor-state", 88);
  ctx_.r3.u64 = device_ + 4;
  EXPECT_STOP(KickHook(ctx_, base(), Consume), "Kick-device", 88);
}

TEST_F(Guarded, AGuardedRoutineCallingAnotherRunsItDirectly) {
  consume = 8;
  // Set again before the call, so a value left by another test can't pass for the nested answer.
  inner_result = 1;
  // The 8 bytes are counted once, by the outer guard. The nested guard runs its routine and
  // answers 0.
  EXPECT_EQ(Guard(Reenter), 8u);
  EXPECT_EQ(inner_result, 0u);
  ExpectClosed();
}

TEST_F(Guarded, KickRunsGuardedAndItsCounterMustNotMove) {
  ctx_.r3.u64 = device_;
  const std::uint64_t kicks = CurrentInlineCounters().kicks;
  KickHook(ctx_, base(), Consume);
  EXPECT_EQ(CurrentInlineCounters().kicks, kicks + 1);
  ExpectClosed();
  // A lambda without captures converts to a routine pointer, which is why it reads the device from
  // the namespace variable.
  EXPECT_STOP(KickHook(ctx_, base(), [](PPCContext&, std::uint8_t* b) {
                DeviceWords words(b, device);
                words.Store(kKickCounter, words.Load(kKickCounter) + 1);
              }),
              "Kick-counter-changed", 88);
}

// The interrupt writer's calls, made from inside a guarded routine.
struct Request {
  // The offset is relative to the discard area and travels in r4, the kind in r5 and the routine
  // in r6.
  std::uint32_t packet_offset, kind, routine;
};
Request request;
bool accepted = false;
void WriteInterrupt(PPCContext& ctx, std::uint8_t*) {
  PPCContext call = ctx;
  call.r4.u64 = CurrentInlineAreas().discard + request.packet_offset;
  call.r5.u64 = request.kind;
  call.r6.u64 = request.routine;
  call.r7.u64 = 0xA5;
  call.lr = 0x82000444;
  accepted = RecordInterruptRequest(call);
}

TEST_F(Guarded, InterruptRequestsInsideAGuardedCallAreQueuedForTheSwap) {
  // Empties the queue first, so the sizes below count only this test's requests.
  TakeInterruptRequests();
  struct Case {
    Request request;
    bool accepted;
    std::size_t queued;
  };
  const Case cases[] = {
      {{0, 2, kDeviceInterruptRoutine}, true, 1},            // bit 1: queued, kind 4
      {{16, 0x05000000, kDeviceInterruptRoutine}, true, 1},  // neither bit: taken as bit 1, kind 5
      {{16, 4, 0x82000000}, true, 0},                        // bit 2 alone: accepted, not queued
      {{0xC000, 2, kDeviceInterruptRoutine}, false, 0},      // packet outside the window
  };
  for (const Case& c : cases) {
    request = c.request;
    // Starts as the opposite of the expected answer, so a row fails if the routine never ran.
    accepted = !c.accepted;
    Guard(WriteInterrupt);
    EXPECT_EQ(accepted, c.accepted) << c.request.packet_offset;
    EXPECT_EQ(TakeInterruptRequests().size(), c.queued);
  }
  // Bit 1 queues the request and the top byte, 5, becomes its kind. With a top byte of 0, as in
  // the first row, the kind is 4.
  request = {0, 0x05000002, kDeviceInterruptRoutine};
  Guard(WriteInterrupt);
  const auto taken = TakeInterruptRequests();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].routine, kDeviceInterruptRoutine);
  EXPECT_EQ(taken[0].argument, 0xA5u);
  EXPECT_EQ(taken[0].kind, 5u);
  EXPECT_EQ(taken[0].lr, 0x82000444u);
  EXPECT_TRUE(TakeInterruptRequests().empty());
  EXPECT_FALSE(RecordInterruptRequest(ctx_)) << "outside a guarded call";
  // An unknown routine stops only when the request would be queued. The row with bit 2 alone named
  // another routine too and was accepted.
  request = {0, 2, 0x82001000};
  EXPECT_STOP(Guard(WriteInterrupt), "interrupt-routine-uncovered-82001000", 86);
}

TEST_F(Guarded, ASceneItemFlushesItsTailIntoTheDiscardAreaAtMostOnce) {
  const std::uint64_t items = CurrentInlineCounters().scene_items;
  const std::uint64_t served = CurrentInlineCounters().scene_flushes;
  for (const int count : {0, 1}) {
    flushes = count;
    SceneItemHook(ctx_, base(), SceneItem);
    ExpectClosed();
  }
  EXPECT_EQ(CurrentInlineCounters().scene_items, items + 2);
  EXPECT_EQ(CurrentInlineCounters().scene_flushes, served + 1);
  // The return address alone is not enough: the same lr is refused when no scene item is running.
  PPCContext outside = ctx_;
  outside.lr = kSceneFlushReturn;
  EXPECT_FALSE(ProvideInlineDiscard(outside, base())) << "only inside a scene item";
  // The item closes the window between its two asks, so the second one stops because of the count
  // and not because of an open window.
  flushes = 2;
  EXPECT_STOP(SceneItemHook(ctx_, base(), SceneItem), "821083B8-tail-unproved", 88);
  EXPECT_STOP([&] { Set(kWindowLimit, 1); SceneItemHook(ctx_, base(), SceneItem); }(), "821083B8-cursor-state", 88);
}

}  // namespace
}  // namespace gpu::testing

// The device owner's fence bookkeeping: the own BlockOnFence by its paths, the
// frame ends it publishes, and the publication of the owner itself.
#include "gpu/host/device_owner.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "gpu/host/device_hooks.h"
#include "gpu/host/failure_channel.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/reviewed_values.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"

namespace gpu {
namespace {

// Checks how DeviceOwner follows fences through two words of emulated memory: the counter in the
// device record, which is the next fence to issue, and the completed word. Fences advance by 2.
// BlockOnFence returns at once for a completed fence; otherwise it waits for a queued frame end to
// be published through CompleteFrameEnd, or drains and raises the completed word itself. Tests
// with a waiting thread install WatchTheWaitsLoop first, start the waiter, and act once
// AwaitTheWaitsLoop returns.
constexpr std::uint32_t kCounter = 10908;
// Like the counter, this is a byte offset into the device record. A nonzero word there lets a wait
// for the unissued fence return without a submission.
constexpr std::uint32_t kSkip = 13216;

class FenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Initialize());
    device_ = memory_.SystemHeapAlloc(24576, 128);
    writeback_ = memory_.SystemHeapAlloc(96, 32);
    ASSERT_NE(device_, 0u);
    ASSERT_NE(writeback_, 0u);
    owner_.AdoptForTest(&memory_, device_, 1, 14, writeback_);
    owner_.PublishForTest();
    // No renderer runs here: no stop is on its way.
    owner_.SetStopPending([] { return false; });
  }
  void Set(std::uint32_t address, std::uint32_t value) {
    // Swaps on the way in as Get does on the way out, so the tests can use plain host numbers for
    // words stored in the other byte order.
    vantor::store_and_swap<std::uint32_t>(memory_.TranslateVirtual(address), value);
  }
  std::uint32_t Get(std::uint32_t address) {
    return vantor::load_and_swap<std::uint32_t>(memory_.TranslateVirtual(address));
  }
  // Marks when a wait reaches its polling loop (it asks whether a stop is on
  // its way once a pass), so a test acts on a waiter that is really waiting
  // rather than on one a loaded machine has not run yet.
  void WatchTheWaitsLoop() {
    // Replaces the query from SetUp, so it must be installed before the waiter starts. Besides
    // marking the loop, it lets a test raise a stop through stopping_.
    owner_.SetStopPending([this] {
      waiting_ = true;
      return stopping_.load();
    });
  }
  bool AwaitTheWaitsLoop() {
    // The generous limit is for a loaded machine; on expiry the caller gets false instead of
    // hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!waiting_.load()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Counter K and completed C.
  void Fences(std::uint32_t k, std::uint32_t c) {
    // With K = 11 and C = 7, fence 11 is not issued yet, 9 is issued but unfinished, and 7 and
    // older are complete.
    Set(device_ + kCounter, k);
    Set(writeback_, c);
  }

  // Declared before the owner, which keeps a pointer to it, so it is destroyed after the owner.
  vantor::memory::Memory memory_;
  DeviceOwner owner_{host::Reviewed()};
  std::uint32_t device_ = 0;
  std::uint32_t writeback_ = 0;
  // Both flags are shared between the waiter and the test thread, hence atomic.
  std::atomic<bool> waiting_{false};
  std::atomic<bool> stopping_{false};
};

TEST_F(FenceTest, AFenceAtOrBeforeTheCompletedWordIsDoneAtOnce) {
  Fences(11, 7);
  // One fence equal to the completed word and two older ones; equality already counts as done.
  for (const std::uint32_t fence : {7u, 5u, 1u}) {
    const FenceWait wait = owner_.BlockOnFence(fence);
    EXPECT_TRUE(wait.ok);
    EXPECT_STREQ(wait.result, "done");
  }
  EXPECT_EQ(Get(device_ + kCounter), 11u) << "the counter is not touched";
}

TEST_F(FenceTest, TheUnissuedFenceIsSkippedWhenTheSkipWordIsSet) {
  Fences(11, 7);
  Set(device_ + kSkip, 1);
  // 11 equals the counter, so no work carries this fence yet. Without the skip word the wait would
  // first submit some, as the next test shows.
  const FenceWait wait = owner_.BlockOnFence(11);
  EXPECT_TRUE(wait.ok);
  EXPECT_STREQ(wait.result, "skipped-13216");
  EXPECT_EQ(Get(device_ + kCounter), 11u);
}

TEST_F(FenceTest, WithoutFrameEndsTheWaitDrainsAndRaisesTheCompletedWordItself) {
  Fences(11, 3);
  int drains = 0;
  owner_.SetDrain([&](std::string& answer) {
    ++drains;
    answer = R"({"drained":true})";
    return true;
  });
  // The submission takes fence 11 and moves the counter to 13; after the drain the completed word
  // becomes 13 - 2 = 11, which covers the fence.
  const FenceWait wait = owner_.BlockOnFence(11);  // the unissued fence: an own submission first
  EXPECT_TRUE(wait.ok);
  EXPECT_STREQ(wait.result, "waited");
  EXPECT_STREQ(wait.path, "drain");
  EXPECT_EQ(drains, 1);
  EXPECT_EQ(Get(device_ + kCounter), 13u);
  EXPECT_EQ(Get(writeback_), 11u) << "raised to the counter minus 2";
  EXPECT_EQ(wait.engine, R"({"drained":true})");
}

TEST_F(FenceTest, TheDrainNeverRaisesTheCompletedWordPastTheOldestFrameEnd) {
  Fences(9, 3);
  std::uint32_t frame_end = 0;
  // The frame end takes the counter's value 9, and the counter moves on to 11.
  ASSERT_TRUE(owner_.QueueOwnFrameEnd(&frame_end));  // pending 9, counter 11
  EXPECT_EQ(frame_end, 9u);
  owner_.SetDrain([](std::string&) { return true; });
  WatchTheWaitsLoop();
  std::atomic<bool> finished{false};
  FenceWait wait;
  std::thread waiter([&] {
    wait = owner_.BlockOnFence(11);  // newer than the frame end: drained
    finished = true;
  });
  ASSERT_TRUE(AwaitTheWaitsLoop()) << "the drained wait never reached its loop";
  // The own submission moved the counter to 13, so the drain alone would allow 11, but the pending
  // frame end 9 holds the word at 9 - 2 = 7. The loop must have been reached first, as the raise
  // comes before it.
  EXPECT_EQ(Get(writeback_), 7u) << "clamped to the oldest frame end minus 2";
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(owner_.CompleteFrameEnd(9, nullptr), 0);
  // The frame end reached 9; the drained wait now raises the word to 11.
  waiter.join();
  EXPECT_TRUE(wait.ok);
  EXPECT_STREQ(wait.path, "drain");
  EXPECT_EQ(Get(writeback_), 11u);
}

TEST_F(FenceTest, AFenceCoveredByAFrameEndWaitsForItsPublication) {
  Fences(9, 7);
  ASSERT_TRUE(owner_.QueueOwnFrameEnd(nullptr));  // pending 9
  // Fence 9 is covered by the pending frame end 9, so publication alone must end the wait; a drain
  // here fails the test.
  owner_.SetDrain([](std::string&) {
    ADD_FAILURE() << "a frame-end wait does not drain";
    return false;
  });
  WatchTheWaitsLoop();
  FenceWait wait;
  std::thread waiter([&] { wait = owner_.BlockOnFence(9); });
  ASSERT_TRUE(AwaitTheWaitsLoop()) << "the frame-end wait never reached its loop";
  // Published from this thread while the waiter is in its loop; the completed word becomes 9 and
  // the next pass sees it.
  EXPECT_EQ(owner_.CompleteFrameEnd(9, nullptr), 0);
  waiter.join();
  EXPECT_TRUE(wait.ok);
  EXPECT_STREQ(wait.result, "waited");
  EXPECT_STREQ(wait.path, "frame-end");
  EXPECT_EQ(Get(writeback_), 9u);
}

TEST_F(FenceTest, AFenceNeverCompletedFailsAfterSixtySecondsOfTheClock) {
  Fences(9, 7);
  ASSERT_TRUE(owner_.QueueOwnFrameEnd(nullptr));
  std::atomic<std::int64_t> seconds{0};
  owner_.SetClock([&] {
    // Each reading returns the old value and adds 20 s: 0, 20, 40, 60. The time limit thus passes
    // within a few passes and no real waiting.
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.fetch_add(20)));
  });
  const FenceWait wait = owner_.BlockOnFence(9);
  EXPECT_FALSE(wait.ok);
  // The variable holds the next reading, so this shows that the wait did not give up after one or
  // two looks at the clock.
  EXPECT_GE(seconds.load(), 60);
}

TEST_F(FenceTest, AStopDuringTheWaitFailsItAtTheNextPass) {
  Fences(9, 7);
  ASSERT_TRUE(owner_.QueueOwnFrameEnd(nullptr));
  // A clock that never moves: the deadline cannot end this wait, only the stop.
  owner_.SetClock([] { return std::chrono::steady_clock::time_point(); });
  WatchTheWaitsLoop();
  FenceWait wait;
  std::thread waiter([&] { wait = owner_.BlockOnFence(9); });
  ASSERT_TRUE(AwaitTheWaitsLoop()) << "the wait never reached its loop";
  // Raised once the waiter is known to be in its loop, so it tests a stop during the wait and not
  // one that was there before.
  stopping_ = true;
  waiter.join();
  EXPECT_FALSE(wait.ok);
  EXPECT_STREQ(wait.result, "");
}

TEST_F(FenceTest, FrameEndsArePublishedInQueueOrderAndNeverBackwards) {
  Fences(5, 3);
  ASSERT_TRUE(owner_.QueueOwnFrameEnd(nullptr));  // 5
  ASSERT_TRUE(owner_.QueueOwnFrameEnd(nullptr));  // 7
  // Fence 7 is refused with 2 while 5 is still queued, and stays queued: the same call succeeds
  // below.
  EXPECT_EQ(owner_.CompleteFrameEnd(7, nullptr), 2) << "not the oldest pending frame end";
  Set(writeback_, 6);  // already ahead of the first frame end
  // Frame end 5 leaves the queue successfully although the completed word, already at 6, is not
  // written.
  EXPECT_EQ(owner_.CompleteFrameEnd(5, nullptr), 0);
  EXPECT_EQ(Get(writeback_), 6u) << "the completed word never moves backwards";
  EXPECT_EQ(owner_.CompleteFrameEnd(7, nullptr), 0);
  EXPECT_EQ(Get(writeback_), 7u);
  // Counts the two accepted completions, including the one that left the word alone, but not the
  // refused one.
  EXPECT_EQ(owner_.generation(), 2u);
}

TEST_F(FenceTest, ALatchedFailureRefusesThePublication) {
  Fences(5, 3);
  ASSERT_TRUE(owner_.QueueOwnFrameEnd(nullptr));
  FailureChannel failures;
  failures.Fail(FailureRecord{1, "posted-operation", R"({"x":1})"});
  // The result 1 tells a latched failure from the 2 of a wrong order. The frame end stays queued
  // and the completed word unchanged.
  EXPECT_EQ(owner_.CompleteFrameEnd(5, &failures), 1);
  EXPECT_EQ(owner_.pending_frame_ends(), 1u) << "nothing changed";
  EXPECT_EQ(Get(writeback_), 3u);
}

TEST_F(FenceTest, AtMostEightFrameEndsAreOutstanding) {
  Fences(5, 3);
  // Nothing completes in between, so all eight stay pending and the ninth is refused.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(owner_.QueueOwnFrameEnd(nullptr)) << i;
  EXPECT_FALSE(owner_.QueueOwnFrameEnd(nullptr));
}

// While swaps are measured, the journal keeps the first 16 bindings of each
// kind, and the title's BlockOnFence is timed in the "fence_wait" slot. The
// settings are read once per process: run alone in a child.
TEST_F(FenceTest, MeasuredSwapsCapBindingRecordsAndTimeTheFenceWait) {
  // The child is a fresh run of the binary, so the settings have not been read when it sets the
  // variables.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::filesystem::path journal =
            std::filesystem::temp_directory_path() / ("quenmark-bindings-" + std::to_string(getpid()) + ".jsonl");
        setenv("VANTOR_NATIVE_DIAGNOSTICS", "1", 1);
        setenv("VANTOR_NATIVE_MEASURE_SWAPS", "10", 1);
        bool ok = host::OpenJournal(journal) && MeasureSwapsSet() && SlotIndex("fence_wait") == kSlotFenceWait;
        PPCContext ctx{};
        ctx.r3.u32 = device_;
        for (int i = 0; i < 20; ++i) {
          // Twenty calls of each kind exceed the limit of 16; those beyond it must still return
          // true, though they leave no record.
          ok = ok && owner_.NoteBinding(ctx, false) && owner_.NoteBinding(ctx, true);
        }
        host::SwitchNativeRendererOn();
        PublishDeviceOwner(&owner_);
        Fences(11, 7);
        ctx.r4.u32 = 7;
        host::BlockOnFenceHook(ctx, memory_.virtual_membase(), nullptr);
        ok = ok && TakeSlot(kSlotFenceWait).calls == 1;
        host::CloseJournal();
        std::ifstream lines(journal);
        int target = 0;
        int depth = 0;
        for (std::string line; std::getline(lines, line);) {
          // Other records share the journal. Target and depth bindings are counted apart, because
          // the limit applies to each kind on its own.
          if (line.find("native-d3d-device-binding") == std::string::npos) continue;
          target += line.find(R"("binding":"target")") != std::string::npos ? 1 : 0;
          depth += line.find(R"("binding":"depth")") != std::string::npos ? 1 : 0;
        }
        std::filesystem::remove(journal);
        std::exit(ok && target == 16 && depth == 16 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DeviceOwnerPublication, HooksSeeTheOwnerOnlyOnceItIsPublished) {
  EXPECT_TRUE(AtOrBefore(10, 8, 8));
  // Seen from counter 1, 0xFFFFFFFF lies 2 steps back and 1 lies 0 back, so the larger number is
  // the older fence; a plain comparison would reverse them.
  EXPECT_TRUE(AtOrBefore(1, 0xFFFFFFFFu, 1)) << "across the wrap of the counter";
  EXPECT_FALSE(AtOrBefore(1, 1, 0xFFFFFFFFu));
  DeviceOwner* before = CurrentDeviceOwner();
  DeviceOwner owner(host::Reviewed());
  PublishDeviceOwner(&owner);
  EXPECT_EQ(CurrentDeviceOwner(), &owner);
  // Being the current owner is separate from being published(): the pointer is visible here while
  // the owner's own state has not moved.
  EXPECT_FALSE(owner.published());
  EXPECT_EQ(owner.CreatingDevice(), 0u) << "not in state 1 on the owner thread";
  // The owner is a local variable, so the earlier pointer must be put back before it goes out of
  // scope.
  PublishDeviceOwner(before);
}

}  // namespace
}  // namespace gpu

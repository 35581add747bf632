// The pipeline set with a fake factory: the acquire decisions, the workers,
// stealing and waiting, warm creations and their budget.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "gpu/host/pipeline_keys.h"
#include "gpu/host/pipeline_set.h"

namespace gpu {
namespace {

// A factory that holds every creation until the test opens it.
struct Gate {
  // Guards the fields below, which the test thread and the pipeline workers share.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  bool fail = false;
  // Rises together with calls before the creation waits, so a creation held at the gate is already
  // counted in both.
  int entered = 0;
  int calls = 0;

  // The returned function keeps a pointer to this gate. The tests declare the gate before the set,
  // so the set and its workers are gone before the gate is.
  PipelineFactory Factory() {
    return [this](const PipelineDesc& description, PipelineObject& pipeline) {
      std::unique_lock lock(mutex);
      ++entered;
      ++calls;
      // One condition variable serves both directions, the test waiting for an entry and the
      // creations waiting for the gate, hence notify_all.
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
      // Read after the gate has opened, so a Refuse made while a creation is held still applies to
      // it.
      if (fail) return NativeResult{0, "test-pipeline-refused", 5};
      pipeline = std::make_shared<std::string>(description.vertex_shader.name);
      return NativeResult{1, "", 0};
    };
  }
  // Has to come before the Post whose creation it should hold; otherwise the worker may already be
  // through.
  void Close() {
    std::lock_guard lock(mutex);
    open = false;
  }
  void Refuse() {
    std::lock_guard lock(mutex);
    fail = true;
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // The count runs over the gate's whole life: a test that already had one creation waits for 2 to
  // see the next.
  void AwaitEntered(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered >= count; });
  }
};

PipelineDesc Description(const char* vs) {
  PipelineDesc d;
  d.vertex_shader.name = vs;
  d.pixel_shader.name = "ps";
  return d;
}

// The cast holds only for objects made by Gate's factory, which stores the vertex shader name as a
// string.
std::string Name(const PipelineAcquire& a) {
  return a.pipeline ? *static_cast<const std::string*>(a.pipeline.get()) : std::string();
}

// A warm pair is created inline while the frame's warm time plus the average stays within 3000 us:
// 1000 + 2000 just fits, 2000 + 1500 does not. With nothing spent yet in the frame, even an
// average of 3500 is let through.
TEST(PipelineSet, ModeTwoCreatesAWarmPairInlineOnlyWithinTheFramesBudget) {
  struct Case {
    const char* what;
    std::uint64_t frame_us;
    std::uint64_t average_us;
    bool inline_creation;
  };
  const Case cases[] = {
      {"first warm creation of the frame, slow average", 0, 3500, true},
      {"within the budget", 1000, 2000, true},
      {"2000 + 1500 exceeds 3000", 2000, 1500, false},
  };
  for (const Case& c : cases) {
    PipelineSet set(2);
    constexpr std::uint64_t kPair = 0x11;
    set.NoteCreated(PipelineAcquire{}, kPair, 100);  // the pair is warm now
    // Set after NoteCreated, so that the 100 us reported there do not enter the case's numbers.
    set.SetWarmTimesForTest(c.frame_us, c.average_us);
    const PipelineAcquire warm = set.Acquire(1, kPair, 2);
    EXPECT_EQ(warm.warm == 1, c.inline_creation) << c.what;
    EXPECT_EQ(warm.post == 1 && warm.skip == 1, !c.inline_creation) << c.what;
    const PipelineAcquire cold = set.Acquire(2, 0x22, 2);  // never created: always posted
    EXPECT_TRUE(cold.post && cold.skip && !cold.warm) << c.what;
    // The key was posted by the call before: asking again still skips the draw but does not post a
    // second job.
    EXPECT_TRUE(set.Acquire(2, 0x22, 2).skip) << "a pending key skips again";
    EXPECT_FALSE(set.Acquire(2, 0x22, 2).post);
  }
}

// The limit is 8000 us, with 8000 itself still allowed; a single creation of 8001 switches warm
// creation off.
TEST(PipelineSet, ASlowWarmCreationEndsWarmSyncForGood) {
  PipelineSet set(2);
  constexpr std::uint64_t kPair = 0x33;
  PipelineAcquire warm;
  warm.warm = 1;
  EXPECT_STREQ(set.NoteCreated(warm, kPair, 8000), "warm");
  EXPECT_TRUE(set.WarmSync()) << "8000 us is not slow";
  EXPECT_NE(set.Stats().find(R"("warm":1,"warm_slow":0)"), std::string::npos) << set.Stats();
  EXPECT_STREQ(set.NoteCreated(warm, kPair, 8001), "warm");
  EXPECT_FALSE(set.WarmSync());
  EXPECT_NE(set.Stats().find(R"("warm":2,"warm_slow":1)"), std::string::npos) << set.Stats();
  // A new frame has spent no warm time and would allow an inline creation, so the refusal below
  // comes from the switch and not from the budget.
  set.BeginFrame();
  const PipelineAcquire after = set.Acquire(7, kPair, 2);
  EXPECT_TRUE(after.post && after.skip && !after.warm) << "warm-sync off: posted and skipped";
  // The label follows the acquire that is passed in: without its warm flag the creation counts as
  // an ordinary one.
  EXPECT_STREQ(set.NoteCreated(PipelineAcquire{}, kPair, 10), "created");
}

TEST(PipelineSet, ModeOneStealsAQueuedJobAndWaitsForARunningOne) {
  Gate gate;
  PipelineSet set(2);  // one worker
  set.Configure(gate.Factory());
  gate.Close();
  ASSERT_TRUE(set.Post(1, Description("running"), true, false));
  // Makes sure the single worker is held in job 1, so that job 2 stays queued and can be stolen.
  gate.AwaitEntered(1);
  ASSERT_TRUE(set.Post(2, Description("queued"), true, false));
  EXPECT_FALSE(set.Post(2, Description("queued"), true, false)) << "only if new";
  EXPECT_EQ(set.WorkerCount(), 1u);

  // Stealing takes the job out of the queue and returns no pipeline: the caller now has to create
  // it.
  const PipelineAcquire stolen = set.Acquire(2, HashShaderPair(Description("queued")), 1);
  EXPECT_TRUE(stolen.stolen);
  EXPECT_FALSE(stolen.pipeline);
  EXPECT_EQ(stolen.origin, nullptr);
  EXPECT_EQ(set.QueuedJobs(), 0u);

  // The acquire below blocks this thread until the running creation ends, so the gate has to be
  // opened from another one.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gate.Open();
  });
  const PipelineAcquire waited = set.Acquire(1, HashShaderPair(Description("running")), 1);
  opener.join();
  EXPECT_STREQ(waited.origin, "waited");
  EXPECT_EQ(Name(waited), "running");
  EXPECT_GE(waited.wait_us, 1000u);
  EXPECT_FALSE(set.Acquire(1, 0, 1).pipeline) << "an adopted key acquires empty";

  // A creation that fails: the waiter comes back empty and creates it itself.
  gate.Close();
  gate.Refuse();
  ASSERT_TRUE(set.Post(3, Description("failing"), true, false));
  // The second entry overall: the stolen job did not pass through the gate.
  gate.AwaitEntered(2);
  std::thread opener2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gate.Open();
  });
  const PipelineAcquire failed = set.Acquire(3, 0, 1);
  opener2.join();
  EXPECT_FALSE(failed.pipeline);
  EXPECT_EQ(failed.origin, nullptr);
  EXPECT_EQ(gate.calls, 2) << "the stolen job never reached the worker";
  const std::string stats = set.Stats();
  // Both waits count, also the one that ended in a failure, while created and adopted count the
  // successful pipeline alone. The refused duplicate is not among the three posted jobs.
  EXPECT_NE(stats.find(R"("async_created":1,"adopted":1,"waited":2,)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("stolen":1,)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("posted":3,)"), std::string::npos) << stats;
}

// Create runs the factory on the calling thread and keeps the result. The first acquire takes it
// over with the origin "precompiled"; later ones come back empty.
TEST(PipelineSet, CreateAdoptsOnceAndAKnownKeyIsPresentWithoutTheFactory) {
  Gate gate;
  PipelineSet set(2);
  set.Configure(gate.Factory());
  bool present = true;
  const NativeResult made = set.Create(9, Description("made"), present);
  EXPECT_TRUE(made.success);
  EXPECT_FALSE(present);
  const NativeResult again = set.Create(9, Description("made"), present);
  EXPECT_TRUE(again.success);
  EXPECT_TRUE(present);
  EXPECT_EQ(gate.calls, 1);
  const PipelineAcquire adopted = set.Acquire(9, 0, 2);
  EXPECT_STREQ(adopted.origin, "precompiled");
  EXPECT_EQ(Name(adopted), "made");
  const PipelineAcquire later = set.Acquire(9, 0, 0);
  EXPECT_FALSE(later.pipeline);
  EXPECT_FALSE(later.skip);
  EXPECT_EQ(set.WorkerCount(), 0u) << "Create uses no worker";
  EXPECT_NE(set.Stats().find(R"("precompiled":1,"async_created":0,"adopted":1,)"), std::string::npos);
}

TEST(PipelineSet, WorkersFollowTheHardwareThreadsAndStartAfreshAfterClear) {
  // The pairs fit half the hardware threads less one, with a minimum of one: 16 gives 7, 5 gives
  // 1, and 2 would give 0 but is raised to 1.
  const std::pair<std::uint32_t, std::size_t> cases[] = {{2, 1}, {5, 1}, {6, 2}, {8, 3}, {16, 7}};
  for (const auto& [hardware, workers] : cases) {
    EXPECT_EQ(PipelineThreadCountFor(hardware), workers) << hardware;
    Gate gate;
    PipelineSet set(hardware);
    set.Configure(gate.Factory());
    ASSERT_TRUE(set.Post(1, Description("a"), false, true));
    EXPECT_EQ(set.WorkerCount(), workers) << hardware;
    set.StopThreads();
    EXPECT_EQ(set.WorkerCount(), 0u);
    // After StopThreads the set refuses new jobs until Clear is called; the next Post then starts
    // the full number of workers again.
    EXPECT_FALSE(set.Post(2, Description("b"), false, true)) << "stopping";
    set.Clear();
    ASSERT_TRUE(set.Post(2, Description("b"), false, true));
    EXPECT_EQ(set.WorkerCount(), workers);
  }
}

TEST(PipelineSet, StopThreadsFailsTheQueuedJobs) {
  Gate gate;
  PipelineSet set(2);
  set.Configure(gate.Factory());
  gate.Close();
  ASSERT_TRUE(set.Post(1, Description("running"), false, false));
  gate.AwaitEntered(1);
  ASSERT_TRUE(set.Post(2, Description("queued"), false, false));
  // StopThreads waits for the creation held at the gate, so without this second thread it would
  // not return.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.Open();
  });
  set.StopThreads();  // lets the running creation finish
  opener.join();
  // A creation that finished during the stop is kept and can still be acquired.
  EXPECT_EQ(Name(set.Acquire(1, 0, 0)), "running");
  const PipelineAcquire queued = set.Acquire(2, 0, 0);
  EXPECT_FALSE(queued.pipeline);
  EXPECT_FALSE(queued.stolen) << "the job was failed, not left queued";
  EXPECT_EQ(gate.calls, 1);
}

}  // namespace
}  // namespace gpu

// The frame-completion thread, the hook monitor, the watchdog and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/frame_completion.h"
#include "gpu/host/graphics_system.h"
#include "gpu/host/hook_monitor.h"
#include "gpu/host/journal.h"
#include "gpu/host/kernel_hooks.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/reviewed_values.h"
#include "gpu/host/stop.h"
#include "gpu/presentation/frame_present.h"
#include "gpu/title_constants.h"
#include "vantor/memory.h"
#include "vantor/ppc_context.h"
#include "vantor/thread.h"
#include "recording_backend.h"

namespace gpu::host {
namespace {

namespace fc = frame_completion;

// An environment whose publication and stop are recorded.
struct Recorder {
  // Guards published, stops, expected_first and presented, which the callbacks write while the
  // test polls. The flags failed and post are atomics, so a test may change them without it.
  std::mutex mutex;
  std::vector<std::uint32_t> published;
  std::vector<std::string> stops;
  // The fence that publish accepts next. It moves on by 2 for an accepted fence, so a test that
  // starts at 5 has to queue 5, then 7, then 9.
  std::uint32_t expected_first = 0;
  std::atomic<bool> failed{false};
  // Staged frames' presents: the swaps of the frames posted, and how a post answers.
  enum class Post { kPosted, kFails, kFailsWhileClosing };
  std::vector<std::uint64_t> presented;
  std::atomic<Post> post{Post::kPosted};
  // Runs the completion body. A std::thread destroyed while still joinable terminates the process,
  // so join_thread must have run before the Recorder goes.
  std::thread thread;
};

// The callbacks hold r by reference, so the Recorder has to outlive the completion thread.
fc::Environment Environment(Recorder& r) {
  fc::Environment environment;
  environment.publish = [&r](std::uint32_t fence) {
    std::lock_guard lock(r.mutex);
    // Answers 2 for a fence out of turn, 1 for a posted failure and 0 for success. The turn is
    // checked first, so with 5 expected a 7 gets 2 even when failed is set.
    if (fence != r.expected_first) return 2;
    if (r.failed) return 1;
    r.published.push_back(fence);
    r.expected_first += 2;
    return 0;
  };
  environment.present = [&r](const std::shared_ptr<FramePresent>& frame) {
    {
      // The swap is listed before the answer is chosen, so a post that fails still shows up in
      // presented.
      std::lock_guard lock(r.mutex);
      r.presented.push_back(frame->swap);
    }
    // Closes before answering false, so the caller meets the failure with closing already under
    // way.
    if (r.post == Recorder::Post::kFailsWhileClosing) fc::Close();
    return r.post == Recorder::Post::kPosted;
  };
  environment.posted_failure = [&r](std::string& text) {
    if (r.failed) text = R"({"failure":"posted"})";
    return r.failed.load();
  };
  // The body runs on an ordinary std::thread. The id 77 is just a label here, since join_thread
  // ignores its argument and joins r.thread.
  environment.start_thread = [&r](std::function<int()> body, std::uint32_t& guest_thread) {
    r.thread = std::thread(body);
    guest_thread = 77;
    return true;
  };
  environment.join_thread = [&r](std::uint32_t) {
    if (r.thread.joinable()) r.thread.join();
    return 0;
  };
  // Keeps reason and code as one string and returns instead of ending the process. Close then
  // keeps further frame ends out of the queue.
  environment.stop = [&r](const char* reason, std::uint32_t, std::uint32_t, int code) {
    std::lock_guard lock(r.mutex);
    r.stops.push_back(std::string(reason) + " " + std::to_string(code));
    fc::Close();
  };
  return environment;
}

// A manual-reset event stays signalled once set, so work marked done before the completion thread
// looks at it is not missed. release() hands ownership to the shared_ptr that the test and the
// queue share.
std::shared_ptr<vantor::thread::Event> Event() {
  return std::shared_ptr<vantor::thread::Event>(vantor::thread::Event::CreateManualResetEvent(false).release());
}

// The frame_completion functions work on state of the whole process, not of an object, so each
// test is bracketed by resets.
class FrameCompletion : public ::testing::Test {
 protected:
  void SetUp() override { fc::ResetForTest(); }
  void TearDown() override {
    // The order matters: closing comes first, Join waits for the thread, and the reset follows.
    // The thread reaches recorder_ through the callbacks, so it must be gone before the fixture is
    // destroyed.
    fc::Close();
    std::string report;
    fc::Join(2000, report);
    fc::ResetForTest();
  }
  // Polls up to 400 times at 5 ms, about two seconds, and returns silently whether or not done()
  // held, so the caller has to check the outcome itself. A caller must not hold the recorder's
  // mutex if its predicate locks it.
  template <typename Done>
  void WaitFor(Done done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A frame end whose work has completed, carrying the staged frame of its swap.
  bool QueueStagedFrameEnd(std::uint32_t fence, std::uint64_t swap) {
    auto done = Event();
    done->Set();
    auto frame = std::make_shared<FramePresent>();
    frame->swap = swap;
    return fc::QueueFrameEnd(fence, done, {}, swap, frame);
  }
  void WaitForPublished(std::size_t count) {
    WaitFor([&] {
      std::lock_guard lock(recorder_.mutex);
      return recorder_.published.size() == count;
    });
  }
  Recorder recorder_;
};

TEST_F(FrameCompletion, FrameEndsArePublishedInQueueOrder) {
  recorder_.expected_first = 5;
  std::string report;
  ASSERT_TRUE(fc::Start(0x40010000u, Environment(recorder_), report));
  EXPECT_NE(report.find(R"("cpu":2)"), std::string::npos) << report;
  EXPECT_FALSE(fc::Start(0x40010000u, Environment(recorder_), report)) << "started once";
  auto first = Event(), second = Event();
  ASSERT_TRUE(fc::QueueFrameEnd(5, first, {}, 1));
  ASSERT_TRUE(fc::QueueFrameEnd(7, second, {}, 2));
  second->Set();  // the later frame's work completes first
  // Nothing may come out while fence 5 still waits. A 7 sent out of turn would get 2 from publish
  // and not be listed, so this check catches an early 5, and the final list of 5 and 7 proves the
  // order.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    std::lock_guard lock(recorder_.mutex);
    EXPECT_TRUE(recorder_.published.empty());
  }
  first->Set();
  WaitFor([&] {
    std::lock_guard lock(recorder_.mutex);
    return recorder_.published.size() == 2;
  });
  std::lock_guard lock(recorder_.mutex);
  EXPECT_EQ(recorder_.published, (std::vector<std::uint32_t>{5, 7}));
}

TEST_F(FrameCompletion, AFenceThatIsNotTheFirstPendingOneStops) {
  recorder_.expected_first = 5;
  std::string report;
  ASSERT_TRUE(fc::Start(1, Environment(recorder_), report));
  auto done = Event();
  done->Set();
  // Fence 9 arrives where 5 is expected, so publish answers 2, which leads to the stop with code
  // 88.
  ASSERT_TRUE(fc::QueueFrameEnd(9, done, {}, 1));
  WaitFor([&] {
    std::lock_guard lock(recorder_.mutex);
    return !recorder_.stops.empty();
  });
  std::lock_guard lock(recorder_.mutex);
  ASSERT_EQ(recorder_.stops.size(), 1u);
  EXPECT_EQ(recorder_.stops[0], "own-frame-end-publication 88");
}

TEST_F(FrameCompletion, APostedFailureRefusesOnceAndPublishesNothingMore) {
  recorder_.expected_first = 5;
  std::string report;
  ASSERT_TRUE(fc::Start(1, Environment(recorder_), report));
  // Set before a frame is queued, so that no fence gets through ahead of the failure.
  recorder_.failed = true;
  // Fences 7 and 9 have to be dropped without reaching publish: expected_first stays at 5, so they
  // would get 2 and cause a stop, as in the test above.
  for (std::uint32_t fence : {5u, 7u, 9u}) {
    auto done = Event();
    done->Set();
    ASSERT_TRUE(fc::QueueFrameEnd(fence, done, {}, fence));
  }
  std::string stats;
  WaitFor([&] {
    fc::Stats(stats);
    return stats.find(R"("frames_refused":1)") != std::string::npos;
  });
  // Leaves time for 7 and 9 to be handled too. A second refusal or a publication would then show
  // in the counts read again below.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  fc::Stats(stats);
  EXPECT_NE(stats.find(R"("frames_refused":1)"), std::string::npos) << stats;
  EXPECT_NE(stats.find(R"("frame_ends":0)"), std::string::npos) << stats;
  std::lock_guard lock(recorder_.mutex);
  EXPECT_TRUE(recorder_.published.empty());
  EXPECT_TRUE(recorder_.stops.empty());
}

// A frame end that carries a staged frame has its present posted before its
// fence is published; a post that fails stops the process, unless the
// renderer is closing, when the fence is still published.
TEST_F(FrameCompletion, AStagedFramesPresentIsPostedBeforeItsFenceIsPublished) {
  recorder_.expected_first = 5;
  std::string report;
  ASSERT_TRUE(fc::Start(1, Environment(recorder_), report));
  ASSERT_TRUE(QueueStagedFrameEnd(5, 1));
  WaitForPublished(1);
  // Changed once fence 5 is out, because an earlier change could make the first frame's post fail.
  recorder_.post = Recorder::Post::kFails;
  ASSERT_TRUE(QueueStagedFrameEnd(7, 2));
  WaitFor([&] {
    std::lock_guard lock(recorder_.mutex);
    return !recorder_.stops.empty();
  });
  std::lock_guard lock(recorder_.mutex);
  // Swap 2 is listed although its post failed, while its fence 7 is not published: the post comes
  // first and its failure holds the fence back.
  EXPECT_EQ(recorder_.presented, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(recorder_.published, (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(recorder_.stops, (std::vector<std::string>{"own-frame-present-post 88"}));
}

TEST_F(FrameCompletion, APresentThatFailsWhileClosingLeavesThePublicationToGoOn) {
  recorder_.expected_first = 5;
  recorder_.post = Recorder::Post::kFailsWhileClosing;
  std::string report;
  ASSERT_TRUE(fc::Start(1, Environment(recorder_), report));
  ASSERT_TRUE(QueueStagedFrameEnd(5, 1));
  // Close has already run inside the present callback, so this shows that a frame end taken before
  // closing still gets its fence published.
  WaitForPublished(1);
  std::lock_guard lock(recorder_.mutex);
  EXPECT_EQ(recorder_.presented, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(recorder_.published, (std::vector<std::uint32_t>{5}));
  EXPECT_TRUE(recorder_.stops.empty());
}

TEST_F(FrameCompletion, JoinAnswersTrueAfterClose) {
  std::string report;
  // Without a Start there is no thread to wait for, and Join counts that as joined.
  EXPECT_TRUE(fc::Join(2000, report));
  EXPECT_EQ(report, R"("started":false,"joined":true)");
  ASSERT_TRUE(fc::Start(1, Environment(recorder_), report));
  fc::Close();
  EXPECT_TRUE(fc::Join(2000, report)) << report;
  EXPECT_FALSE(fc::QueueFrameEnd(1, Event(), {}, 1)) << "no frame end after closing";
}

TEST(HookMonitor, NestedHooksAreNoOverlapButTwoThreadsAre) {
  HookMonitor monitor;
  // Both entries come from thread 5, as when one hook calls another, so they nest and no overlap
  // is counted.
  monitor.Enter("Outer", 5);
  monitor.Enter("Inner", 5);
  std::string report = monitor.Report(true);
  EXPECT_NE(report.find(R"("overlaps":0)"), std::string::npos) << report;
  // Thread 9 enters while thread 5 is still inside. The report names Outer, the hook thread 5
  // entered first, and not Inner.
  monitor.Enter("F708-BlockOnFence", 9);
  report = monitor.Report(true);
  EXPECT_NE(report.find(R"("overlaps":1)"), std::string::npos) << report;
  EXPECT_NE(report.find(R"({"entering":"F708-BlockOnFence","thread":9,"inside":"Outer","other":5})"),
            std::string::npos)
      << report;
  // Every Enter needs its own Leave: two for thread 5, one for thread 9. If thread 5 still had one
  // open, Later would count as a second overlap. The count is a running total, so it stays at 1.
  monitor.Leave(5);
  monitor.Leave(5);
  monitor.Leave(9);
  monitor.Enter("Later", 9);
  EXPECT_NE(monitor.Report(true).find(R"("overlaps":1)"), std::string::npos) << "depths back to zero";
}

TEST(Watchdog, TheVariableAndTheBootstrapModeChooseTheSeconds) {
  // An expected nullopt means that no watchdog is to run.
  struct Case {
    std::optional<std::string> variable;
    bool bootstrap;
    std::optional<std::uint32_t> seconds;
  };
  // Exactly "0" switches the watchdog off even in bootstrap mode. "00", "-3" and "abc" give no
  // usable number, so the mode decides: 30 in bootstrap, none otherwise. Large numbers are capped,
  // so 5000 becomes 600.
  const Case cases[] = {{"0", true, std::nullopt}, {"00", true, 30u},        {"00", false, std::nullopt},
                        {"5000", false, 600u},     {"600", false, 600u},     {"7", false, 7u},
                        {"-3", true, 30u},         {"abc", false, std::nullopt}, {std::nullopt, true, 30u},
                        {std::nullopt, false, std::nullopt}, {"", true, 30u}};
  for (const Case& c : cases) {
    EXPECT_EQ(WatchdogSeconds(c.variable, c.bootstrap), c.seconds) << c.variable.value_or("<unset>") << " "
                                                                   << c.bootstrap;
  }
}

// The stop box names the log file itself, or the one that could not be opened.
TEST(ProductStop, TheBoxNamesTheLogFile) {
  EXPECT_EQ(LogPlaceText("/data/logs/quenmark.log", ""), "The details are in the log: /data/logs/quenmark.log.");
  EXPECT_EQ(LogPlaceText("", "/etc/passwd/x.log"), "No log file could be opened (/etc/passwd/x.log).");
  EXPECT_EQ(LogPlaceText("", ""), "No log file was written.");
  EXPECT_EQ(ProductStopMessage("r", "{}").find("next to quenmark.exe"), std::string::npos);
}

TEST(ProductStop, TheDeviceRemovedReasonIsReportedAsTheCardsCode) {
  // The report carries the code in decimal. 2289696773 is 0x887A0005, the form that the log line
  // and the box show.
  const std::string failing = R"({"released":true,"device_removed_reason":2289696773,"x":1})";
  EXPECT_NE(ProductStopLogLine("r", 88, true, failing).find("device removed reason 0x887A0005"), std::string::npos);
  EXPECT_NE(ProductStopMessage("r", failing).find("The graphics card stopped responding (0x887A0005)."),
            std::string::npos);
  // Zero is still an answer: the log line prints it as 0x00000000, but the box leaves the graphics
  // card out.
  const std::string zero = R"({"device_removed_reason":0})";
  EXPECT_NE(ProductStopLogLine("r", 86, true, zero).find("device removed reason 0x00000000"), std::string::npos);
  EXPECT_EQ(ProductStopMessage("r", zero).find("graphics card"), std::string::npos);
  EXPECT_NE(ProductStopLogLine("r", 87, false, "{}").find("(exit 87, engine released false, device removed reason "
                                                            "not-queried)"),
            std::string::npos);
  // A field without digits is treated like a missing one, so the line says not-queried and not
  // zero.
  EXPECT_NE(ProductStopLogLine("r", 87, false, R"({"device_removed_reason":})").find("not-queried"),
            std::string::npos);
}

using StopDeathTest = ::testing::Test;

TEST(StopDeathTest, AOneSecondWatchdogEndsWith87) {
  // The threadsafe style starts the test binary afresh for the child and runs this test again up
  // to its EXPECT_EXIT, instead of continuing in a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunWatchdog(1), ::testing::ExitedWithCode(87), "");
}

TEST(StopDeathTest, AWatchdogWhoseEngineCannotBeReleasedEndsWith88) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto script = gpu::testing::InstallRecordingBackends();
        script->Answer("Release", false, R"({"released":false,"reason":"test-release-refused"})");
        auto dispatcher = std::make_unique<Dispatcher>(true, false);
        std::string report;
        RenderMode mode;
        mode.api = 1;
        if (!dispatcher->Initialize(report, mode)) std::_Exit(3);
        {
          std::lock_guard lock(RegistrationLock());
          PublishDispatcher(std::move(dispatcher));
        }
        RunWatchdog(1);
      },
      ::testing::ExitedWithCode(88), "");
}

// A watchdog's request, taken by the next guest thread that passes a hook,
// ends the process with the request's code.
TEST(StopDeathTest, AWatchdogRequestTakenByAGuestThreadEndsWith87) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path journal = std::filesystem::temp_directory_path() / "quenmark-stop-journal-request.jsonl";
  // Removes a leftover of an earlier run, whose lines could satisfy the checks below. The child
  // also passes this line, but before it opens the journal, so its records remain for the parent.
  std::filesystem::remove(journal);
  EXPECT_EXIT(
      {
        if (!OpenJournal(journal)) std::_Exit(3);
        SwitchNativeRendererOn();
        static DeviceOwner owner(Reviewed());
        owner.PublishForTest();
        PublishDeviceOwner(&owner);
        if (!gpu::RequestStop("watchdog-1s-no-checkpoint", 87)) std::_Exit(4);
        PPCContext ctx{};
        ctx.lr = 0x82010000u;
        gpu::TakeStopRequest(&ctx);
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(87), "");
  // The child shares no memory with the test, so its records are read back from the file after it
  // has exited.
  std::ifstream in(journal);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(R"("kind":"native-d3d-stop-request","reason":"watchdog-1s-no-checkpoint","code":87)"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find(R"("kind":"native-d3d-stop-request-taken","reason":"watchdog-1s-no-checkpoint","code":87,)"
                            R"("lr":2181103616,"close":false)"),
            std::string::npos)
      << text.str();
  std::filesystem::remove(journal);
}

TEST(StopDeathTest, TwoStopsGiveOneCodeAndTheSecondParks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::filesystem::path journal =
      std::filesystem::temp_directory_path() / "quenmark-stop-journal-two-stops.jsonl";
  std::filesystem::remove(journal);
  EXPECT_EXIT(
      {
        if (!OpenJournal(journal)) std::_Exit(3);
        ASSERT_TRUE(IsStopOwner());
        std::thread([] { StopProcess("second", nullptr, 0, 0, 86); }).detach();
        while (ParkedStops() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        StopProcess("first", nullptr, 0, 0, 87);
      },
      ::testing::ExitedWithCode(87), "");
  std::ifstream in(journal);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(R"("kind":"stop-parked-behind-owner","name":"second")"), std::string::npos)
      << text.str();
  std::filesystem::remove(journal);
}

TEST(StopDeathTest, TheRegisterRangeIsGuardedToItsLastWord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vantor::memory::Memory memory;
  ASSERT_TRUE(memory.Initialize());
  ASSERT_TRUE(memory.AddVirtualMappedRange(title::kGpuRegisterBase, title::kGpuRegisterMask, title::kGpuRegisterSize,
                                           nullptr, &OnGpuRegisterRead, &OnGpuRegisterWrite));
  EXPECT_FALSE(memory.IsVirtualMappedRange(0x7FD00000u)) << "the first address after the range";
  // The last word of the range: four bytes further is 0x7FD00000, which is already outside.
  EXPECT_TRUE(memory.IsVirtualMappedRange(0x7FCFFFFCu));
  // Reads and writes have separate handlers, so both are tried. The access happens in the child,
  // which sets up the memory again on its own way here.
  EXPECT_EXIT(memory.LoadGuest32(0x7FCFFFFCu), ::testing::ExitedWithCode(86), "");
  EXPECT_EXIT(memory.StoreGuest32(0x7FC80000u, 0), ::testing::ExitedWithCode(86), "");
}

TEST(StopDeathTest, AVideoExportTheRendererDoesNotCoverEndsWith86) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SwitchNativeRendererOn();
        PPCContext ctx{};
        KernelPreHook("__imp__VdSwap", ctx);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(86), "");
}

TEST(StopDeathTest, ARequestBeforeThePublishedDeviceIsNotStored) {
  // Runs in the test process itself. The request test above publishes its owner inside its child,
  // so that owner does not exist here.
  EXPECT_FALSE(gpu::RequestStop("watchdog-1s-no-checkpoint", 87));
}

}  // namespace
}  // namespace gpu::host

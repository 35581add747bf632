/*
 * Drives a Dispatcher against a scripted backend and checks where work runs, in what order, and
 * how it answers after a failure or a shutdown. Operations and batches of draws go from the test
 * thread to one owner thread that runs the engine; in deferred mode they first pass through a
 * stage queue and a translation thread. The script records the backend calls and supplies prepared
 * answers, so it must be installed before a dispatcher is started. Run and Drain wait for earlier
 * work, and most tests read shared results only after one of them. Gates hold a thread at a known
 * point where the outcome would otherwise depend on timing.
 */
#include "gpu/host/dispatcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "gpu/host/draw_request.h"
#include "gpu/host/engine.h"
#include "gpu/host/failure_channel.h"
#include "incident_recorder.h"
#include "recording_backend.h"
#include "vantor/thread.h"

namespace gpu {
namespace {

using testing::Gate;
using testing::InstallIncidentRecorder;
using testing::InstallRecordingBackends;

// The vertex shader's name serves as the draw's label, which the backend records as "Draw:" plus
// that name. The 64 constants give the request a payload, so a test can tell whether a refused
// request was emptied.
DrawRequest Draw(const std::string& name) {
  DrawRequest request;
  request.vertex_shader.name = name;
  request.vertex_constants.assign(64, 1);
  return request;
}

// The log pointer is kept in the operation and written on the owner thread. The vector must
// therefore outlive the operation, and the test may read it only once the work has been waited
// for. With no log the operation just succeeds.
EngineOperation Succeed(std::vector<std::string>* log = nullptr, std::string tag = {}) {
  return [log, tag](Engine&, std::string& report) {
    if (log != nullptr) log->push_back(tag);
    report = R"({"ok":true})";
    return true;
  };
}

// Returning false is what makes the dispatcher treat the operation as failed; the evidence then
// appears under "engine" in the failure summary.
EngineOperation FailWith(std::string evidence) {
  return [evidence](Engine&, std::string& report) {
    report = evidence;
    return false;
  };
}

// The statistics calls write bare members without the outer braces, so they are added before
// parsing: "open":31 becomes {"open":31}.
nlohmann::json Members(const std::string& fragment) { return nlohmann::json::parse("{" + fragment + "}"); }

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    incidents_ = &InstallIncidentRecorder();
    script_ = InstallRecordingBackends();
  }

  // Gives a test a running dispatcher and checks the start report on the way. The owner thread's
  // id is taken from that report, so later checks compare against what the dispatcher itself
  // declared.
  std::unique_ptr<Dispatcher> Started(bool deferred) {
    auto dispatcher = std::make_unique<Dispatcher>(true, deferred);
    RenderMode mode;
    mode.api = 1;
    std::string report;
    EXPECT_TRUE(dispatcher->Initialize(report, mode)) << report;
    const auto object = nlohmann::json::parse(report);
    EXPECT_TRUE(object["dedicated_owner"].get<bool>());
    EXPECT_EQ(object["deferred_translation"].get<bool>(), deferred);
    EXPECT_EQ(object["engine"]["Initialize"], true);
    owner_ = object["owner_thread"].get<std::uint32_t>();
    return dispatcher;
  }

  // Picks the draws out of all backend calls, in the order they arrived: "Draw:d7" gives "d7". A
  // draw that the backend answered with a failure is included too, because the call itself was
  // recorded.
  std::vector<std::string> Draws() {
    std::vector<std::string> draws;
    for (const auto& name : script_->Names()) {
      if (name.rfind("Draw:", 0) == 0) draws.push_back(name.substr(5));
    }
    return draws;
  }

  testing::IncidentRecorder* incidents_ = nullptr;
  std::shared_ptr<testing::BackendScript> script_;
  std::uint32_t owner_ = 0;
};

TEST_F(DispatcherTest, LifecycleRefusals) {
  {
    // Shutting down a dispatcher that was never initialized succeeds. It also clears the report,
    // so the "stale" text must not survive.
    Dispatcher never(true, false);
    std::string report = "stale";
    EXPECT_TRUE(never.Shutdown(report));
    EXPECT_EQ(report, "");
    const auto events = incidents_->Events();
    EXPECT_EQ(events.back(), "dispatcher-shutdown end already-stopped");
  }  // destroying it ends quietly

  auto dispatcher = Started(false);
  std::string report;
  RenderMode mode;
  // Refused although the first start succeeded, and the running engine is left as it was: the name
  // and API below still answer.
  EXPECT_FALSE(dispatcher->Initialize(report, mode));
  EXPECT_EQ(report, R"({"reason":"dispatcher-duplicate-or-closed"})");
  EXPECT_EQ(dispatcher->DeviceName(), "recording-vulkan");
  EXPECT_EQ(dispatcher->Api(), 1);

  ASSERT_TRUE(dispatcher->Shutdown(report));
  EXPECT_EQ(nlohmann::json::parse(report)["engine"]["Release"], true);
  // Work still in flight is waited for before the backend lets go of it.
  const std::vector<std::string> names = script_->Names();
  // Keeps end() - 2 within the vector.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{names.end() - 2, names.end()}),
            (std::vector<std::string>{"WaitIdle", "Release"}));
  // From here on the dispatcher is closed. Each way in must refuse at once instead of waiting for
  // an owner thread that has gone, and attaching a frontend has a reason of its own.
  EXPECT_FALSE(dispatcher->Run(Succeed(), report));
  EXPECT_EQ(report, R"({"reason":"dispatcher-closed"})");
  EXPECT_FALSE(dispatcher->Post(Succeed()));
  EXPECT_FALSE(dispatcher->AttachFrontend(1, report));
  EXPECT_EQ(report, R"({"reason":"frontend-dispatcher-closed"})");
  EXPECT_FALSE(dispatcher->TryWithEngine([](Engine&) {}));
  EXPECT_EQ(dispatcher->DeviceName(), "");
  // A repeated shutdown counts as success with an empty report, so callers need not track whether
  // they have already closed it.
  EXPECT_TRUE(dispatcher->Shutdown(report));
  EXPECT_EQ(report, "");
}

TEST_F(DispatcherTest, AFailedFirstInitializeStillRefusesASecond) {
  // Prepares the backend's answer to the next Initialize call; the evidence comes back nested
  // under "engine".
  script_->Answer("Initialize", false, R"({"operation":"native-device","vk_result":-3,"readiness_criteria_met":false})");
  Dispatcher dispatcher(true, false);
  std::string report;
  RenderMode mode;
  EXPECT_FALSE(dispatcher.Initialize(report, mode));
  EXPECT_EQ(nlohmann::json::parse(report)["engine"]["operation"], "native-device");
  // A dispatcher gets one attempt. After a failed start a new object is needed, since the second
  // call is refused before it reaches the backend.
  EXPECT_FALSE(dispatcher.Initialize(report, mode));
  EXPECT_EQ(report, R"({"reason":"dispatcher-duplicate-or-closed"})");
}

TEST_F(DispatcherTest, RunAnswersOnTheOwnerThreadAndNamesAnEmptyReport) {
  auto dispatcher = Started(false);
  std::string report;
  std::uint32_t ran_on = 0;
  // Run returns only after the operation has finished, so it may capture locals by reference and
  // ran_on can be read without a lock.
  EXPECT_TRUE(dispatcher->Run(
      [&](Engine&, std::string& out) {
        ran_on = vantor::thread::current_thread_system_id();
        out = R"({"a":1})";
        return true;
      },
      report));
  EXPECT_EQ(report, R"({"a":1})");
  EXPECT_EQ(ran_on, owner_);
  EXPECT_NE(ran_on, vantor::thread::current_thread_system_id());
  // An operation that succeeds but writes nothing keeps its true result, while the empty report is
  // replaced by a reason, so callers still get JSON to parse.
  EXPECT_TRUE(dispatcher->Run([](Engine&, std::string&) { return true; }, report));
  EXPECT_EQ(report, R"({"reason":"engine-missing"})");
  EXPECT_TRUE(dispatcher->AttachFrontend(3, report));
  EXPECT_EQ(report, R"({"AttachFrontend":true})");
}

TEST_F(DispatcherTest, The32ndDrawFlushesAFullBatchInOrderOnTheOwnerThread) {
  auto dispatcher = Started(false);
  // One short of a full batch: the draws are accepted but stay open, and nothing is posted yet.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(dispatcher->PostDraw(Draw("d" + std::to_string(i))));
  std::string stats;
  dispatcher->DrawStats(stats);
  EXPECT_EQ(Members(stats)["open"], 31);
  ASSERT_TRUE(dispatcher->PostDraw(Draw("d31")));
  dispatcher->DrawStats(stats);
  auto members = Members(stats);
  EXPECT_EQ(members["flush_full"], 1);
  EXPECT_EQ(members["open"], 0);
  EXPECT_EQ(members["batch_max"], 32);
  EXPECT_EQ(members["batches"], 1);
  // The whole batch takes one place in the posting queue, so 32 draws count as a single post.
  EXPECT_EQ(members["posted"], 1);
  std::string report;
  // The flush only hands the batch over; the draws can be counted once the owner thread has worked
  // through it.
  ASSERT_TRUE(dispatcher->Drain(report));
  const auto draws = Draws();
  ASSERT_EQ(draws.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(draws[static_cast<std::size_t>(i)], "d" + std::to_string(i));
  // The call list is read directly here, so the script's mutex is held while walking it.
  std::lock_guard lock(script_->mutex);
  for (const auto& call : script_->calls) {
    if (call.name.rfind("Draw:", 0) == 0) {
      EXPECT_EQ(call.thread, owner_);
    }
  }
  EXPECT_EQ(script_->calls[1].name, "PrepareBatch:32");  // once per batch, before its draws
}

TEST_F(DispatcherTest, ARunFlushesTheOpenBatchFirst) {
  auto dispatcher = Started(false);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(dispatcher->PostDraw(Draw("d" + std::to_string(i))));
  std::size_t draws_before_run = 0;
  std::string report;
  // Counts the draws from inside the operation, on the owner thread. Five means the open batch was
  // handed over and drawn before the run, although it was far from full.
  ASSERT_TRUE(dispatcher->Run(
      [&](Engine&, std::string& out) {
        draws_before_run = Draws().size();
        out = "{}";
        return true;
      },
      report));
  EXPECT_EQ(draws_before_run, 5u);
  std::string stats;
  dispatcher->DrawStats(stats);
  EXPECT_EQ(Members(stats)["flush_run"], 1);
  // A post flushes with the reason operation; shutdown with the reason close.
  ASSERT_TRUE(dispatcher->PostDraw(Draw("e")));
  ASSERT_TRUE(dispatcher->Post(Succeed()));
  ASSERT_TRUE(dispatcher->PostDraw(Draw("f")));
  ASSERT_TRUE(dispatcher->Shutdown(report));
  dispatcher->DrawStats(stats);
  const auto members = Members(stats);
  EXPECT_EQ(members["flush_operation"], 1);
  EXPECT_EQ(members["flush_close"], 1);
  // Five draws before the run, then "e" flushed by the post and "f" by the shutdown. The shutdown
  // must not lose an open batch.
  EXPECT_EQ(Draws().size(), 7u);
}

TEST_F(DispatcherTest, AFailureAtTheFifthPostIsReportedWithItsPlaceAndRefusesLaterPosts) {
  auto dispatcher = Started(false);
  // Holds the first operation until all seven are queued. Without it the fifth could fail early,
  // and posts 6 and 7 might be refused instead of accepted and dropped.
  Gate hold;
  std::vector<std::string> ran;
  for (int i = 1; i <= 4; ++i) {
    if (i == 1) {
      ASSERT_TRUE(dispatcher->Post([&](Engine&, std::string& report) {
        hold.Wait();
        ran.push_back("1");
        report = "{}";
        return true;
      }));
    } else {
      ASSERT_TRUE(dispatcher->Post(Succeed(&ran, std::to_string(i))));
    }
  }
  ASSERT_TRUE(dispatcher->Post(FailWith(R"({"reason":"native-draw-owner-or-state"})")));
  ASSERT_TRUE(dispatcher->Post(Succeed(&ran, "6")));  // accepted before the failure, dropped when it runs
  ASSERT_TRUE(dispatcher->Post(Succeed(&ran, "7")));
  hold.Open();
  std::string report;
  EXPECT_FALSE(dispatcher->Drain(report));
  // Operations 6 and 7 were accepted but never ran, which is what the dropped count of 2 below
  // stands for.
  EXPECT_EQ(ran, (std::vector<std::string>{"1", "2", "3", "4"}));
  const auto summary = nlohmann::json::parse(report);
  EXPECT_EQ(summary["failed_sequence"], 5);
  EXPECT_EQ(summary["source"], "posted-operation");
  // Counts accepted posts, the failing one included: 7 in all, of which 2 came after sequence 5.
  EXPECT_EQ(summary["posted"], 7);
  EXPECT_EQ(summary["posted_after_failure"], 2);
  EXPECT_EQ(summary["dropped"], 2);
  EXPECT_EQ(summary["later_failures"], 0);
  EXPECT_EQ(summary["session"], dispatcher->Failures()->Session());
  EXPECT_EQ(summary["engine"]["reason"], "native-draw-owner-or-state");

  // Once the failure is latched, new posts are refused at the door, unlike 6 and 7, which were
  // already in the queue.
  EXPECT_FALSE(dispatcher->Post(Succeed(&ran, "8")));
  EXPECT_FALSE(dispatcher->PostDraw(Draw("late")));
  // Guarded engine operations now answer with the failure.
  EXPECT_FALSE(dispatcher->Run([](Engine& engine, std::string& out) {
    return engine.CreateSurface(SurfaceDescription{}, out);
  }, report));
  EXPECT_EQ(nlohmann::json::parse(report)["failed_sequence"], 5);
}

TEST_F(DispatcherTest, ABatchStopsAtItsFailingDrawAndLatchesTheBatchSequence) {
  auto dispatcher = Started(false);
  ASSERT_TRUE(dispatcher->Post(Succeed()));  // sequence 1
  // Answers are used up in order, one for each call: d0 and d1 succeed and d2 fails.
  script_->Answer("Draw", true, "{}");
  script_->Answer("Draw", true, "{}");
  script_->Answer("Draw", false, R"({"drawn":false,"reason":"native-draw-owner-or-state"})");
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(dispatcher->PostDraw(Draw("d" + std::to_string(i))));  // sequence 2
  std::string report;
  EXPECT_FALSE(dispatcher->Drain(report));
  // The failing draw was the third call, and the other 29 of the batch never reach the backend.
  // The failure carries the batch's sequence, 2, not the place of the draw within it.
  EXPECT_EQ(Draws().size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(report)["failed_sequence"], 2);

  DrawRequest kept = Draw("kept");
  // std::move only offers the request. A refused PostDraw must not take anything from it, so the
  // caller can still use or release what it holds.
  EXPECT_FALSE(dispatcher->PostDraw(std::move(kept)));
  EXPECT_EQ(kept.vertex_shader.name, "kept");  // still the caller's
  EXPECT_EQ(kept.vertex_constants.size(), 64u);
}

TEST_F(DispatcherTest, AFailureWhileDrawsAreOpenDestroysThemAtTheNextFlush) {
  auto dispatcher = Started(false);
  ASSERT_TRUE(dispatcher->PostDraw(Draw("a")));
  ASSERT_TRUE(dispatcher->PostDraw(Draw("b")));
  // The failure comes in through the channel and not from a posted operation, while two draws are
  // still open on the posting side.
  dispatcher->Failures()->Fail({3, "vulkan-completion", R"({"reason":"native-vulkan-completion-result"})"});
  std::string report;
  EXPECT_FALSE(dispatcher->Drain(report));
  // Drain flushes the open batch, but after a failure its draws are destroyed instead of drawn,
  // and the open count still returns to 0.
  EXPECT_TRUE(Draws().empty());
  const auto summary = nlohmann::json::parse(report);
  EXPECT_TRUE(summary["posted_after_failure"].is_null());
  EXPECT_EQ(summary["source"], "vulkan-completion");
  std::string stats;
  dispatcher->DrawStats(stats);
  EXPECT_EQ(Members(stats)["open"], 0);
}

TEST_F(DispatcherTest, The513thPostWaitsForSpaceAndAFailureReleasesIt) {
  auto dispatcher = Started(false);
  Gate hold;
  ASSERT_TRUE(dispatcher->Post([&](Engine&, std::string& report) {
    hold.Wait();
    report = "{}";
    return true;
  }));
  // Together with the held operation this makes 512. The one already running still takes up a
  // place, so the next post finds no space.
  for (int i = 1; i < 512; ++i) ASSERT_TRUE(dispatcher->Post(Succeed()));
  // -1 means that the poster has not returned yet; 1 and 0 stand for accepted and refused.
  std::atomic<int> answer{-1};
  std::thread poster([&] { answer = dispatcher->Post(Succeed()) ? 1 : 0; });
  // Gives the poster time to reach its wait. A slow machine cannot make the check fail, because a
  // poster that has not started also leaves -1.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answer.load(), -1);  // still waiting for posting space
  // The gate is still closed, so no place has come free: only the failure can wake the poster, and
  // its post must then be refused.
  dispatcher->Failures()->Fail({0, "vulkan-completion", "{}"});
  poster.join();
  EXPECT_EQ(answer.load(), 0);
  hold.Open();
  std::string report;
  EXPECT_FALSE(dispatcher->Drain(report));
  // Of the 512 accepted operations one was already running, and the other 511 are dropped.
  EXPECT_EQ(nlohmann::json::parse(report)["dropped"], 511);
}

TEST_F(DispatcherTest, TryWithEngineRefusesWhileInitializeRuns) {
  Gate entered, release;
  // The backend's Initialize call stops in here, so the start is known to be under way when the
  // test tries for the engine.
  script_->on_call = [&](const std::string& name) {
    if (name == "Initialize") {
      entered.Open();
      release.Wait();
    }
  };
  Dispatcher dispatcher(true, false);
  std::thread starter([&] {
    std::string report;
    RenderMode mode;
    dispatcher.Initialize(report, mode);
  });
  entered.Wait();
  // Must answer false without waiting. If it waited for the start to finish, the test would hang,
  // because the gate opens only on the next line.
  EXPECT_FALSE(dispatcher.TryWithEngine([](Engine&) { FAIL() << "must not run"; }));
  release.Open();
  starter.join();
  // The callback refers to gates in this function, so it is removed once the starter has finished
  // and before the script is used again.
  script_->on_call = nullptr;
  bool ran = false;
  EXPECT_TRUE(dispatcher.TryWithEngine([&](Engine& engine) { ran = engine.HasBackend(); }));
  EXPECT_TRUE(ran);
}

// The failed release is tested in a child process because the destructor ends the process. The
// child exits with 3 if Shutdown wrongly succeeds and with 0 if the destructor returns, so only
// code 88 with the expected text passes. The failing answer is prepared twice, once for Shutdown
// and once for the destructor's own attempt.
TEST_F(DispatcherTest, AReleaseThatFailsIsReportedAndTheDestructorEndsTheProcess) {
  // This style starts the test program afresh for the child, instead of forking a process in which
  // other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        host::OutsideServices services;
        services.record_fatal = [](std::string_view operation, std::string_view evidence) {
          // A string_view need not end in a zero byte, so the length is passed along with the
          // pointer.
          std::fprintf(stderr, "fatal %.*s %.*s\n", static_cast<int>(operation.size()), operation.data(),
                       static_cast<int>(evidence.size()), evidence.data());
        };
        host::SetOutsideServices(services);
        auto script = InstallRecordingBackends();
        script->Answer("Release", false, R"({"released":false,"reason":"native-owner-thread"})");
        auto dispatcher = std::make_unique<Dispatcher>(true, false);
        std::string report;
        RenderMode mode;
        dispatcher->Initialize(report, mode);
        if (dispatcher->Shutdown(report)) std::exit(3);
        script->Answer("Release", false, R"({"released":false,"reason":"native-owner-thread"})");
        dispatcher.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(88), "fatal dispatcher-destructor .*native-owner-thread");
}

// Deferred translation.

class Recorded final : public StageTask {
 public:
  // By default the task may be discarded after a stop, as a draw may; passing false marks work
  // that has to run regardless. With stop set, the task itself brings translation to a stop.
  Recorded(std::vector<std::string>* log, std::string tag, bool discard = true, bool stop = false)
      : log_(log), tag_(std::move(tag)), discard_(discard), stop_(stop) {}
  void Run() override {
    // The tag is logged before the throw, so a stopping task still shows up in the log.
    log_->push_back(tag_);
    if (stop_) throw TranslationStopped{};
  }
  bool DiscardAfterStop() const override { return discard_; }

 private:
  std::vector<std::string>* log_;
  std::string tag_;
  bool discard_;
  bool stop_;
};

// Runs a test's own code on the translation thread, mostly to hold it there. It may not be
// discarded, since a test relies on its body having run.
class Blocking final : public StageTask {
 public:
  explicit Blocking(std::function<void()> body) : body_(std::move(body)) {}
  void Run() override { body_(); }
  bool DiscardAfterStop() const override { return false; }

 private:
  std::function<void()> body_;
};

TEST_F(DispatcherTest, ADeferredRunWaitsBehindTheQueuedTasks) {
  auto dispatcher = Started(true);
  EXPECT_TRUE(dispatcher->DeferredTranslation());
  EXPECT_FALSE(dispatcher->OnTranslationThread());
  std::vector<std::string> log;  // written only on the translation thread until the run returns
  // Tasks and draws take turns in the same queue: 40 of each plus the run make the 81 entries
  // checked below.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(dispatcher->Enqueue(std::make_unique<Recorded>(&log, "t" + std::to_string(i))));
    ASSERT_TRUE(dispatcher->PostDraw(Draw("d" + std::to_string(i))));
  }
  std::string report;
  std::size_t draws_seen = 0;
  ASSERT_TRUE(dispatcher->Run(
      [&](Engine&, std::string& out) {
        draws_seen = Draws().size();
        out = "{}";
        return true;
      },
      report));
  EXPECT_EQ(log.size(), 40u);
  // The draws fill one batch of 32, and the run flushes the remaining 8 before it starts.
  EXPECT_EQ(draws_seen, 40u);  // every draw before the run reached the engine first
  std::string stats;
  dispatcher->StageStats(stats);
  const auto members = Members(stats);
  EXPECT_EQ(members["enqueued"], 81);
  EXPECT_EQ(members["pending"], 0);
  // The queue's bound, not the highest fill, since only 81 entries ever went in.
  EXPECT_EQ(members["stage_max"], 8192);
}

TEST_F(DispatcherTest, AfterTranslationStopsDrawTasksAreDiscardedAndOperationsStillRun) {
  auto dispatcher = Started(true);
  std::vector<std::string> log;
  // Logs its tag and then stops translation, so everything queued after it meets a stopped
  // translator.
  ASSERT_TRUE(dispatcher->Enqueue(std::make_unique<Recorded>(&log, "stopper", true, true)));
  ASSERT_TRUE(dispatcher->Enqueue(std::make_unique<Recorded>(&log, "capture")));
  ASSERT_TRUE(dispatcher->PostDraw(Draw("late")));
  ASSERT_TRUE(dispatcher->Enqueue(std::make_unique<Recorded>(&log, "work", false)));
  std::atomic<bool> posted_ran{false};
  ASSERT_TRUE(dispatcher->Post([&](Engine&, std::string& out) {
    posted_ran = true;
    out = "{}";
    return true;
  }));
  std::string report;
  // A translation stop is not an engine failure, so Drain still succeeds and posted operations are
  // still carried out.
  ASSERT_TRUE(dispatcher->Drain(report));
  EXPECT_EQ(log, (std::vector<std::string>{"stopper", "work"}));
  EXPECT_TRUE(posted_ran.load());
  EXPECT_TRUE(Draws().empty());
  std::string stats;
  dispatcher->StageStats(stats);
  const auto members = Members(stats);
  // The "capture" task and the "late" draw; "work" refused to be discarded and ran.
  EXPECT_EQ(members["discarded"], 2);
  EXPECT_EQ(members["stops"], 1);
}

TEST_F(DispatcherTest, PostWorkRunsInlineOnTheTranslationThreadOrWithoutDeferral) {
  Dispatcher direct(true, false);
  bool ran = false;
  // This dispatcher was never started. Without deferral the work runs on the caller's thread
  // before PostWork returns, so ran can be checked at once.
  direct.PostWork([&] { ran = true; });
  EXPECT_TRUE(ran);
  std::vector<std::string> unused;
  // With no translation thread to take it, a task is refused instead of being left in a queue.
  EXPECT_FALSE(direct.Enqueue(std::make_unique<Recorded>(&unused, "x")));

  auto dispatcher = Started(true);
  std::vector<std::string> order;
  // The order of the three entries is the proof: had PostWork queued the work, "inline work" would
  // come after "task end".
  ASSERT_TRUE(dispatcher->Enqueue(std::make_unique<Blocking>([&] {
    order.push_back(dispatcher->OnTranslationThread() ? "on-thread" : "elsewhere");
    dispatcher->PostWork([&] { order.push_back("inline work"); });
    order.push_back("task end");
  })));
  std::string report;
  ASSERT_TRUE(dispatcher->Drain(report));
  EXPECT_EQ(order, (std::vector<std::string>{"on-thread", "inline work", "task end"}));
}

TEST_F(DispatcherTest, ShutdownAnswersQueuedRunsAndCountsLostHandOvers) {
  auto dispatcher = Started(true);
  Dispatcher* d = dispatcher.get();
  // Holds the translation thread until the stop refuses new tasks.
  ASSERT_TRUE(dispatcher->Enqueue(std::make_unique<Blocking>([d] {
    std::vector<std::string> ignored;
    while (d->Enqueue(std::make_unique<Recorded>(&ignored, "probe"))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  })));
  std::string queued_report;
  std::atomic<bool> queued_ok{true};
  // Run blocks until it is answered, so it needs a thread of its own while the test goes on to
  // shut down.
  std::thread runner([&] { queued_ok = d->Run(Succeed(), queued_report); });
  ASSERT_TRUE(dispatcher->Post(Succeed()));
  // Give the run and the post time to be queued behind the blocker.
  for (int i = 0; i < 200; ++i) {
    std::string stats;
    dispatcher->StageStats(stats);
    if (Members(stats)["enqueued"].get<int>() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string report;
  ASSERT_TRUE(dispatcher->Shutdown(report));
  runner.join();
  // A run that was queued but never reached the engine is answered with the closed reason, so its
  // caller does not wait for ever.
  EXPECT_FALSE(queued_ok.load());
  EXPECT_EQ(queued_report, R"({"reason":"dispatcher-closed"})");
  dispatcher->PostWork([] { FAIL() << "must not run after the stop"; });
  std::string stats;
  dispatcher->StageStats(stats);
  const auto members = Members(stats);
  EXPECT_EQ(members["pending"], 0);
  // The lost post had already been accepted, so this counter is where its loss shows. The work
  // handed over after the stop is counted apart.
  EXPECT_EQ(members["posts_dropped"], 1);
  EXPECT_EQ(members["work_dropped"], 1);
}

TEST_F(DispatcherTest, ADeferredPostRefusedOnTheTranslationThreadIsCounted) {
  auto dispatcher = Started(true);
  dispatcher->Failures()->Fail({1, "vulkan-completion", "{}"});
  // True although the engine has already failed: the caller only learns that the stage queue took
  // it. The refusal happens later, on the translation thread, and shows up in posts_refused.
  EXPECT_TRUE(dispatcher->Post(Succeed()));  // accepted by the stage queue
  std::string report;
  EXPECT_FALSE(dispatcher->Drain(report));
  std::string stats;
  dispatcher->StageStats(stats);
  EXPECT_EQ(Members(stats)["posts_refused"], 1);
}

TEST_F(DispatcherTest, AFullStageQueueBlocksTheProducerUntilTheConsumerTakesABatch) {
  auto dispatcher = Started(true);
  Gate release;
  ASSERT_TRUE(dispatcher->Enqueue(std::make_unique<Blocking>([&] { release.Wait(); })));
  std::vector<std::string> log;
  // Wait until the blocker has been taken, then fill the queue to its bound.
  for (int i = 0; i < 400; ++i) {
    std::string stats;
    dispatcher->StageStats(stats);
    if (Members(stats)["pending"] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The blocker has already been taken out, so exactly 8192 tasks fit. If it were still queued,
  // the last of them would wait for ever on this thread.
  for (int i = 0; i < 8192; ++i) ASSERT_TRUE(dispatcher->Enqueue(std::make_unique<Recorded>(&log, "")));
  EXPECT_EQ(dispatcher->TakeStageMax(), 8192u);
  // Reading the maximum also resets it, so the second call gives 0 although the queue is still
  // full.
  EXPECT_EQ(dispatcher->TakeStageMax(), 0u);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    EXPECT_TRUE(dispatcher->Enqueue(std::make_unique<Recorded>(&log, "")));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The extra task finds no room and its producer must still be waiting; opening the gate lets the
  // consumer take tasks out and make space.
  EXPECT_FALSE(done.load());
  release.Open();
  producer.join();
  std::string report;
  ASSERT_TRUE(dispatcher->Drain(report));
  // The 8192 tasks and the one that waited; the blocker writes no entry.
  EXPECT_EQ(log.size(), 8193u);
  std::string stats;
  dispatcher->StageStats(stats);
  const auto members = Members(stats);
  EXPECT_EQ(members["waits"], 1);
  // At least the batch that made room woke it (later batches may find it not yet gone).
  EXPECT_GE(members["space_notifications"].get<int>(), 1);
  // The consumer takes at most 32 tasks at a time, however many are waiting.
  EXPECT_EQ(members["consume_batch_max"], 32);
}

}  // namespace
}  // namespace gpu

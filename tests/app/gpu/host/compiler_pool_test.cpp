// The pipeline compiler pool on a dispatcher with a recording backend.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "gpu/host/dispatcher.h"
#include "gpu/host/title_loading.h"
#include "recording_backend.h"
#include "vantor/thread.h"

namespace gpu {
namespace {

// Runs small compile jobs through StartPool on a dispatcher over a recording backend and checks
// when a pool is refused, how many threads work, and that the completion callback runs once with
// the right stopped flag. InstallRecordingBackends has to come before StartedDispatcher, whose
// Initialize needs a backend to start on. The second test also drives the title-loading state and
// resource key, which outlive a dispatcher, so it resets them around each round.
std::unique_ptr<Dispatcher> StartedDispatcher() {
  auto dispatcher = std::make_unique<Dispatcher>(true, false);
  std::string report;
  RenderMode mode;
  mode.api = 1;
  EXPECT_TRUE(dispatcher->Initialize(report, mode)) << report;
  return dispatcher;
}

void NoJob(std::uint64_t, Engine&) {}

TEST(CompilerPool, RefusesNoThreadsNoJobsAndASecondPool) {
  auto script = testing::InstallRecordingBackends();
  auto dispatcher = StartedDispatcher();
  EXPECT_FALSE(dispatcher->StartPool(10, 0, NoJob, nullptr));
  EXPECT_FALSE(dispatcher->StartPool(0, 2, NoJob, nullptr));
  std::atomic<int> completions{0};
  // Starts as true so that the later check for false passes just when the callback really
  // delivered false.
  std::atomic<bool> stopped{true};
  ASSERT_TRUE(dispatcher->StartPool(4, 2, NoJob, [&](bool s) {
    stopped = s;
    ++completions;
  }));
  EXPECT_FALSE(dispatcher->StartPool(4, 2, NoJob, nullptr)) << "one pool per dispatcher";
  // Waits up to 400 x 5 ms = 2 s for the completion, so that the next refusal concerns a finished
  // pool and not a running one.
  for (int i = 0; i < 400 && completions.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(dispatcher->StartPool(4, 2, NoJob, nullptr)) << "a finished pool is not restarted";
  std::string report;
  ASSERT_TRUE(dispatcher->Shutdown(report)) << report;
  EXPECT_EQ(completions.load(), 1);
  EXPECT_FALSE(stopped.load()) << "every job was handed out before the stop";
  EXPECT_FALSE(dispatcher->StartPool(4, 2, NoJob, nullptr)) << "after shutdown";
}

TEST(CompilerPool, AThirdThreadWorksOnlyWhileTheTitleLoads) {
  enum class Release { kLoading, kWorldKey, kShutdown };
  for (const Release release : {Release::kLoading, Release::kWorldKey, Release::kShutdown}) {
    auto script = testing::InstallRecordingBackends();
    host::LowerTitleLoading();
    host::NoteResourceKey(0x12345678u);
    auto dispatcher = StartedDispatcher();
    std::mutex mutex;
    std::set<std::uint32_t> workers;
    std::atomic<int> jobs{0}, completions{0};
    std::atomic<bool> stopped{false};
    ASSERT_TRUE(dispatcher->StartPool(
        10, 3,
        [&](std::uint64_t, Engine&) {
          {
            // Several workers insert at the same time, so the set needs the lock; its size is the
            // number of distinct threads that took a job.
            std::lock_guard lock(mutex);
            workers.insert(vantor::thread::current_thread_system_id());
          }
          ++jobs;
          // The pause keeps one quick thread from draining all ten jobs before the others have had
          // a chance to show up.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        [&](bool s) {
          stopped = s;
          ++completions;
        }));
    for (int i = 0; i < 500 && jobs.load() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(jobs.load(), 10);
    // All jobs are done by now; the extra time would let a completion that ignores the sleeping
    // third thread show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(completions.load(), 0) << "thread 2 still sleeps";
    {
      std::lock_guard lock(mutex);
      EXPECT_LE(workers.size(), 2u);
    }
    std::string report;
    switch (release) {
      case Release::kLoading: host::RaiseTitleLoading(); break;
      case Release::kWorldKey: host::NoteResourceKey(0x002C8924u); break;
      case Release::kShutdown: ASSERT_TRUE(dispatcher->Shutdown(report)) << report; break;
    }
    for (int i = 0; i < 200 && completions.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(completions.load(), 1);
    // The flag is true after the shutdown even though all ten jobs had run, because the pool had
    // not completed when the stop came.
    EXPECT_EQ(stopped.load(), release == Release::kShutdown);
    // In the shutdown round this ends a dispatcher that is already shut down, and the completion
    // must not run again.
    dispatcher.reset();
    EXPECT_EQ(completions.load(), 1) << "the completion runs once";
    host::LowerTitleLoading();
    host::NoteResourceKey(0);
  }
}

}  // namespace
}  // namespace gpu

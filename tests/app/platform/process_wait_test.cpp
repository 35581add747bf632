/*
 * Checks the three answers of WaitForProcessEnd on real child processes: timed out, ended and not
 * running. StartSleeper forks the child, and each test reaps its own with waitpid.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/process.h"

namespace {

using quenmark::platform::ProcessEndWait;
using quenmark::platform::ProcessId;
using quenmark::platform::WaitForProcessEnd;

// A child that sleeps until it is killed, or ends by itself after `life_ms`.
pid_t StartSleeper(int life_ms) {
  pid_t pid = ::fork();
  // The child must not return into the test runner, so it either pauses forever or leaves through
  // _exit, which skips the exit handlers inherited from the parent.
  if (pid == 0) {
    if (life_ms < 0) {
      for (;;) ::pause();
    }
    ::usleep(static_cast<useconds_t>(life_ms) * 1000);
    ::_exit(0);
  }
  return pid;
}

TEST(WaitForProcessEndTest, BoundedWhileTheProcessLivesAndEndedOnceItExits) {
  pid_t sleeper = StartSleeper(-1);
  ASSERT_GT(sleeper, 0);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForProcessEnd(static_cast<ProcessId>(sleeper), 100), ProcessEndWait::kTimedOut);
  // Slightly below the 100 ms asked for, to allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(80));

  ::kill(sleeper, SIGKILL);  // not yet reaped: ended all the same
  EXPECT_EQ(WaitForProcessEnd(static_cast<ProcessId>(sleeper), 30000), ProcessEndWait::kEnded);
  ASSERT_EQ(::waitpid(sleeper, nullptr, 0), sleeper);
  // waitpid has collected the child, so its id no longer names a process.
  EXPECT_EQ(WaitForProcessEnd(static_cast<ProcessId>(sleeper), 30000), ProcessEndWait::kNotRunning);
}

TEST(WaitForProcessEndTest, ReturnsWhenTheProcessEndsDuringTheWait) {
  pid_t child = StartSleeper(100);
  ASSERT_GT(child, 0);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForProcessEnd(static_cast<ProcessId>(child), 60000), ProcessEndWait::kEnded);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  ::waitpid(child, nullptr, 0);
}

TEST(WaitForProcessEndTest, NoProcess) {
  EXPECT_EQ(WaitForProcessEnd(0, 1000), ProcessEndWait::kNotRunning);
  // As a signed 32-bit id this is -1, which kill and waitpid, like 0, take as several processes.
  EXPECT_EQ(WaitForProcessEnd(0xFFFFFFFFu, 1000), ProcessEndWait::kNotRunning);
}

}  // namespace

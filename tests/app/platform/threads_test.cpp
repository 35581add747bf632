#include "platform/threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/process.h"

namespace quenmark::platform {
namespace {

TEST(PlatformThreads, PriorityLevels) {
  // Lowest, normal, above normal, and normal for any other level.
  EXPECT_EQ(NicenessForPriorityLevel(0), 2);
  EXPECT_EQ(NicenessForPriorityLevel(1), 0);
  EXPECT_EQ(NicenessForPriorityLevel(2), -1);
  EXPECT_EQ(NicenessForPriorityLevel(7), 0);
  EXPECT_EQ(NicenessForPriorityLevel(-1), 0);
}

TEST(PlatformThreads, LowestPriorityAppliesToTheCallingThreadOnly) {
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  int inside = 0;
  std::thread worker([&inside] {
    SetCurrentThreadPriority(0);
    inside = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  });
  worker.join();
  // Niceness 2; a process that already runs nicer cannot be raised without privileges.
  EXPECT_EQ(inside, before > 2 ? before : 2);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), before);
}

TEST(PlatformThreads, CpuTimesOfARunningThread) {
  std::uint64_t kernel = 77;
  std::uint64_t user = 77;
  EXPECT_FALSE(ThreadCpuTimes(0, kernel, user));
  EXPECT_FALSE(ThreadCpuTimes(0xFFFFFFF0ull, kernel, user));  // no such thread
  EXPECT_EQ(kernel, 77u);
  EXPECT_EQ(user, 77u);

  // Spin until the thread has used processor time; the times are then non-zero
  // and in 100-nanosecond units (a busy second is about 10,000,000).
  const ThreadHandle self = CurrentThreadId();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  volatile std::uint64_t sink = 0;
  do {
    for (int i = 0; i < 1'000'000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    ASSERT_TRUE(ThreadCpuTimes(self, kernel, user));
  } while (kernel + user == 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_GT(kernel + user, 0u);
  EXPECT_LT(kernel + user, 10'000'000ull * 3600);
}

}  // namespace
}  // namespace quenmark::platform

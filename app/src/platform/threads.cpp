#include "platform/threads.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quenmark::platform {

int NicenessForPriorityLevel(std::int32_t level) {
  switch (level) {
    case 0: return 2;
    case 2: return -1;
    default: return 0;
  }
}

void SetCurrentThreadPriority(std::int32_t level) {
  // On this system a thread's niceness is its own (the thread id is the target).
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, thread, NicenessForPriorityLevel(level));
}

void EnterBackgroundMode() {
  sched_param parameters{};
  ::sched_setscheduler(0, SCHED_IDLE, &parameters);
  // The idle I/O class (3) of the calling thread (who 1, target 0).
  constexpr int kIoPriorityIdle = 3 << 13;
  ::syscall(SYS_ioprio_set, 1, 0, kIoPriorityIdle);
}

bool ThreadCpuTimes(ThreadHandle thread, std::uint64_t& kernel_time, std::uint64_t& user_time) {
  if (thread == 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%llu/stat", static_cast<unsigned long long>(thread));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  const ssize_t length = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (length <= 0) return false;
  text[length] = '\0';
  // The thread name (field 2) is in parentheses and may hold blanks: the fields
  // after it start behind the last closing parenthesis. utime and stime are the
  // 14th and 15th fields, the 12th and 13th after the name.
  const char* cursor = std::strrchr(text, ')');
  if (!cursor) return false;
  ++cursor;
  unsigned long long values[2] = {0, 0};
  for (int field = 3; field <= 15; ++field) {
    while (*cursor == ' ') ++cursor;
    if (*cursor == '\0') return false;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(cursor, &end, 10);
    if (field == 14) values[0] = value;
    if (field == 15) values[1] = value;
    while (*end != ' ' && *end != '\0') ++end;
    cursor = end;
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return false;
  user_time = values[0] * (10'000'000ull / static_cast<unsigned long long>(ticks_per_second));
  kernel_time = values[1] * (10'000'000ull / static_cast<unsigned long long>(ticks_per_second));
  return true;
}

bool EnterThreadApartment() { return true; }

void LeaveThreadApartment() {}

}  // namespace quenmark::platform

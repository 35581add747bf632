/*
 * Reads the monotonic clock as a nanosecond counter, converts counter ticks to other units, and
 * sleeps on a per-thread timerfd. PreciseSleep turns ticks into 100 ns units, arms the thread's
 * timer and polls it, falling back to a millisecond sleep when the timer could not be created.
 * Both conversions go through ScaleTruncated, which saturates instead of wrapping.
 */
#include "platform/clock.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quenmark::platform {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr int kLongestWaitMs = 1000;

// The calling thread's sleep timer, made once and closed when the thread ends.
struct SleepTimer {
  // Set on the first attempt, so a thread whose timer could not be created does not try again on
  // each sleep.
  bool tried = false;
  int fd = -1;
  ~SleepTimer() {
    if (fd >= 0) ::close(fd);
  }
};

thread_local SleepTimer sleep_timer;

std::int64_t ScaleTruncated(std::int64_t ticks, std::int64_t numerator, std::int64_t frequency) {
  if (frequency <= 0) return 0;
  // 128-bit intermediate: ticks * numerator overflows 64 bits for long durations.
  const __int128 scaled = static_cast<__int128>(ticks) * numerator / frequency;
  // Clamping comes before the narrowing cast, which would otherwise drop the high bits.
  if (scaled > INT64_MAX) return INT64_MAX;
  if (scaled < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(scaled);
}

void PlainSleepMilliseconds(std::int64_t milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1'000'000};
  // clock_nanosleep returns the error number itself rather than setting errno, and writes the
  // unslept time back into `remaining`, so an interrupted sleep resumes where it stopped.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
  }
}

}  // namespace

std::int64_t QueryCounter() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

std::int64_t CounterFrequency() {
  // The counter is the monotonic clock in nanoseconds: its frequency is fixed.
  return kNanosecondsPerSecond;
}

std::int64_t TicksToTimerUnits(std::int64_t ticks, std::int64_t frequency) {
  const std::int64_t units = ScaleTruncated(ticks, 10'000'000, frequency);
  // The floor of 1 matters to PreciseSleep: a timerfd given an all-zero time is disarmed rather
  // than fired at once. At a frequency of 1,000,000,000, 250 ticks give 2 units and 50 ticks give
  // 0, raised to 1.
  return units < 1 ? 1 : units;
}

std::int64_t TicksToMilliseconds(std::int64_t ticks, std::int64_t frequency) {
  const std::int64_t milliseconds = ScaleTruncated(ticks, 1000, frequency);
  return milliseconds < 0 ? 0 : milliseconds;
}

bool PreciseSleep(std::int64_t ticks) {
  const std::int64_t frequency = CounterFrequency();
  if (!sleep_timer.tried) {
    sleep_timer.tried = true;
    sleep_timer.fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  }
  if (sleep_timer.fd < 0) {
    PlainSleepMilliseconds(TicksToMilliseconds(ticks, frequency));
    return true;
  }
  const std::int64_t units = TicksToTimerUnits(ticks, frequency);
  // Saturates before multiplying, since units * 100 could overflow 64 bits.
  const std::int64_t nanoseconds = units > INT64_MAX / 100 ? INT64_MAX : units * 100;
  itimerspec due{};
  due.it_value.tv_sec = static_cast<time_t>(nanoseconds / kNanosecondsPerSecond);
  due.it_value.tv_nsec = static_cast<long>(nanoseconds % kNanosecondsPerSecond);
  if (::timerfd_settime(sleep_timer.fd, 0, &due, nullptr) != 0) return false;
  pollfd wait{sleep_timer.fd, POLLIN, 0};
  if (::poll(&wait, 1, kLongestWaitMs) > 0) {
    // Reading the expiration count makes the timer unreadable again; left unread, it could end a
    // later poll at once.
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t read = ::read(sleep_timer.fd, &expirations, sizeof expirations);
  } else {
    // The wait ended early (longest wait or a signal): disarm, so a later
    // arming starts from a quiet timer.
    const itimerspec disarm{};
    ::timerfd_settime(sleep_timer.fd, 0, &disarm, nullptr);
    std::uint64_t expirations = 0;
    pollfd drain{sleep_timer.fd, POLLIN, 0};
    // The descriptor is blocking, so the zero-timeout poll ensures that the read happens only when
    // an expiration is waiting.
    if (::poll(&drain, 1, 0) > 0) {
      [[maybe_unused]] const ssize_t read = ::read(sleep_timer.fd, &expirations, sizeof expirations);
    }
  }
  return true;
}

void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace quenmark::platform

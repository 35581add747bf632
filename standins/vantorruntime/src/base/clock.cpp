#include "vantor/clock.h"

#include <chrono>

namespace vantor {

namespace {
// The guest time base runs at 50 MHz.
constexpr uint64_t kGuestTickFrequency = 50000000;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochAsGuestTime = 116444736000000000ull;

const std::chrono::steady_clock::time_point& ProcessStart() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}
// Taken while the runtime library loads, so uptime counts from the process start.
[[maybe_unused]] const auto& kProcessStartInit = ProcessStart();
}  // namespace

uint64_t Clock::guest_tick_frequency() { return kGuestTickFrequency; }

uint64_t Clock::QueryGuestTickCount() {
  const auto elapsed = std::chrono::steady_clock::now() - ProcessStart();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return static_cast<uint64_t>(ns) / 20;  // 20 ns per tick at 50 MHz
}

uint64_t Clock::QueryGuestSystemTime() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return kUnixEpochAsGuestTime + static_cast<uint64_t>(ns) / 100;
}

uint32_t Clock::QueryGuestUptimeMillis() {
  const auto elapsed = std::chrono::steady_clock::now() - ProcessStart();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

uint64_t Clock::host_tick_frequency() { return 1000000000ull; }

uint64_t Clock::QueryHostTickCount() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace vantor

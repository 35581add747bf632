// Host and guest clocks.
#pragma once

#include <cstdint>

namespace vantor {

class Clock {
 public:
  // Ticks per second of the guest time base.
  static uint64_t guest_tick_frequency();
  // Guest time-base ticks since the process started.
  static uint64_t QueryGuestTickCount();
  // Guest system time: 100-nanosecond intervals since 1601-01-01 (UTC).
  static uint64_t QueryGuestSystemTime();
  // Milliseconds since the process started, as the guest's uptime.
  static uint32_t QueryGuestUptimeMillis();
  static uint64_t host_tick_frequency();
  static uint64_t QueryHostTickCount();
};

}  // namespace vantor

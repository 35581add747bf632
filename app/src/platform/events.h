#pragma once
// Waits on the graphics API's Win32 events (a completion event of a fence, a
// swap chain's latency waitable, a runtime event's native handle).

#include <cstdint>

namespace quenmark::platform {

using EventHandle = void*;

struct EventWait {
  std::uint32_t result = 0;  // 0 set, 258 timed out, 0xFFFFFFFF failed
  std::uint32_t error = 0;   // the system's error code when the wait failed
};

EventWait WaitForEvent(EventHandle event, std::uint32_t milliseconds);
// An auto-reset event, not set; null when the system gives none.
EventHandle CreateEventHandle();
void CloseEventHandle(EventHandle event);

}  // namespace quenmark::platform

/*
 * Wraps the Win32-style event calls, handing a failed wait's error code back together with its
 * result.
 */
#include "platform/events.h"

#include "winevent/winevent.h"

namespace quenmark::platform {

EventWait WaitForEvent(EventHandle event, std::uint32_t milliseconds) {
  EventWait wait;
  wait.result = WaitForSingleObject(event, milliseconds);
  // Read at once, before another call can replace the last error.
  if (wait.result == WAIT_FAILED) wait.error = GetLastError();
  return wait;
}

EventHandle CreateEventHandle() { return CreateEventW(nullptr, 0, 0, nullptr); }

void CloseEventHandle(EventHandle event) {
  if (event != nullptr) CloseHandle(event);
}

}  // namespace quenmark::platform

// The kernel's one wait loop, shared by object waits and thread delays.
#pragma once

#include <chrono>
#include <cstdint>

#include "vantor/system/xobject.h"

namespace vantor::system::detail {

struct WaitRequest {
  XObject* const* objects;
  uint32_t count;  // 0: a delay, ended only by the timeout or an alert
  bool wait_all;
  bool alertable;
  const uint64_t* timeout;
  XObject* signal_first = nullptr;
};

// The moment a raw guest interval (100-ns units) ends: negative relative,
// positive an absolute guest system time, 0 now.
std::chrono::steady_clock::time_point GuestDeadline(int64_t raw);

// Waits for the objects; ends the calling guest thread (by unwinding) when it
// is asked to end while it waits.
X_STATUS DoWait(const WaitRequest& request);

}  // namespace vantor::system::detail

// What the threading files share: the runtime object behind a handle or a
// guest record, binding a fresh object to a record the title initialised, and
// the "krnl" trace lines (the noisy ones only with log_noisy).
#pragma once

#include <type_traits>
#include <utility>

#include <vantor/system/kernel_state.h>
#include <vantor/system/object_table.h>
#include <vantor/system/xobject.h>

#include "kernel/threading_exports.h"

namespace vantor::kernel::xboxkrnl {

// The object behind a handle, of type T (XObject: any type); none when the
// handle names nothing or another type.
template <typename T>
system::object_ref<T> ObjectOfHandle(X_HANDLE handle) {
  system::KernelState* kernel = system::kernel_state();
  if (!kernel) return {};
  if constexpr (std::is_same_v<T, system::XObject>) {
    return kernel->object_table()->LookupObject(handle);
  } else {
    return kernel->object_table()->LookupObject<T>(handle);
  }
}

// The runtime object of a guest record: the one bound to it, or one made from
// its header. T = XObject takes any type.
template <typename T>
system::object_ref<T> ObjectOfRecord(const GuestPtr& record) {
  system::KernelState* kernel = system::kernel_state();
  if (!kernel || !record) return {};
  if constexpr (std::is_same_v<T, system::XObject>) {
    return system::object_ref<T>(system::XObject::GetNativeObject(kernel, record.host, -1));
  } else {
    return system::object_ref<T>(system::XObject::GetNativeObject<T>(kernel, record.host, -1));
  }
}

// Binds a fresh runtime object of the guest type to a record the title just
// initialised.
inline void BindRecord(uint8_t* record, int32_t guest_type) {
  system::KernelState* kernel = system::kernel_state();
  if (!kernel || !record) return;
  if (system::XObject* object = system::XObject::GetNativeObject(kernel, record, guest_type)) object->Release();
}

template <typename... Args>
void Trace(fmt::format_string<Args...> format, Args&&... args) {
  if (auto* log = KernelLog()) log->trace(format, std::forward<Args>(args)...);
}
template <typename... Args>
void NoisyTrace(fmt::format_string<Args...> format, Args&&... args) {
  if (NoisyLogging()) Trace(format, std::forward<Args>(args)...);
}

}  // namespace vantor::kernel::xboxkrnl

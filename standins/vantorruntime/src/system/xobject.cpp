#include "vantor/system/xobject.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "system/guest_access.h"
#include "system/thread_exit.h"
#include "system/wait.h"
#include "vantor/byte_order.h"
#include "vantor/clock.h"
#include "vantor/memory.h"
#include "vantor/system/dispatcher_objects.h"
#include "vantor/system/kernel_state.h"
#include "vantor/system/xthread.h"

namespace vantor::system {

std::mutex& KernelWaitMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::condition_variable& KernelWaitCondition() {
  static std::condition_variable* condition = new std::condition_variable;
  return *condition;
}

XObject::XObject(KernelState* kernel_state, Type type) : kernel_state_(kernel_state), type_(type) {}

XObject::~XObject() = default;

memory::Memory* XObject::memory() const { return kernel_state_ ? kernel_state_->memory() : nullptr; }

void XObject::Retain() { pointer_ref_count_.fetch_add(1, std::memory_order_relaxed); }

bool XObject::TryRetain() {
  int32_t count = pointer_ref_count_.load(std::memory_order_relaxed);
  while (count > 0) {
    if (pointer_ref_count_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void XObject::Release() {
  if (pointer_ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

void XObject::RetainHandle() { handle_ref_count_.fetch_add(1, std::memory_order_relaxed); }

bool XObject::ReleaseHandle() {
  if (handle_ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (kernel_state_) {
      kernel_state_->object_table()->RemoveHandles(this);
    }
    return true;
  }
  return false;
}

X_STATUS XObject::SetAttributes(uint32_t object_attributes_address) {
  memory::Memory* mem = memory();
  if (!mem || !object_attributes_address) {
    return X_STATUS_SUCCESS;
  }
  const uint32_t name_address = detail::LoadGuest32(mem, object_attributes_address + 4);
  if (!name_address) {
    return X_STATUS_SUCCESS;
  }
  const uint16_t length = detail::LoadGuest16(mem, name_address);
  const uint32_t buffer = detail::LoadGuest32(mem, name_address + 4);
  if (!length || !buffer) {
    return X_STATUS_SUCCESS;
  }
  std::string name(reinterpret_cast<const char*>(mem->TranslateVirtual(buffer)), length);
  if (handle()) {
    kernel_state_->object_table()->AddNameMapping(name, handle());
  }
  name_ = std::move(name);
  return X_STATUS_SUCCESS;
}

void XObject::NotifyWaiters() {
  { std::lock_guard lock(KernelWaitMutex()); }
  KernelWaitCondition().notify_all();
}

bool XObject::IsSignaledLocked(XThread*) const { return false; }
bool XObject::AcquireLocked(XThread*) { return false; }
bool XObject::SignalLocked(XThread*) { return false; }

namespace {

using Clock = std::chrono::steady_clock;

// Deadline of a raw guest timeout; none for a null timeout.
std::optional<Clock::time_point> DeadlineOf(const uint64_t* opt_timeout) {
  if (!opt_timeout) {
    return std::nullopt;
  }
  return detail::GuestDeadline(static_cast<int64_t>(*opt_timeout));
}

}  // namespace

namespace detail {

std::chrono::steady_clock::time_point GuestDeadline(int64_t raw) {
  int64_t ticks = 0;
  if (raw < 0) {
    ticks = raw == INT64_MIN ? INT64_MAX : -raw;
  } else if (raw > 0) {
    const uint64_t system_time = vantor::Clock::QueryGuestSystemTime();
    ticks = static_cast<uint64_t>(raw) > system_time ? static_cast<int64_t>(static_cast<uint64_t>(raw) - system_time) : 0;
  }
  // Capped at about a century so that the time point cannot overflow.
  constexpr int64_t kMaxTicks = int64_t{100} * 365 * 24 * 3600 * 10'000'000;
  ticks = std::min(ticks, kMaxTicks);
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ticks * 100));
}

X_STATUS DoWait(const WaitRequest& request) {
  XThread* self = XThread::GetCurrentThread();
  const std::optional<Clock::time_point> deadline = DeadlineOf(request.timeout);
  std::unique_lock lock(KernelWaitMutex());
  if (request.signal_first) {
    request.signal_first->SignalLocked(self);
    KernelWaitCondition().notify_all();
  }
  for (;;) {
    if (self && self->termination_requested()) {
      const int32_t code = self->exit_code();
      lock.unlock();
      throw detail::ThreadExitUnwind{code};
    }
    if (request.wait_all) {
      bool all = true;
      for (uint32_t i = 0; i < request.count && all; ++i) {
        all = request.objects[i]->IsSignaledLocked(self);
      }
      if (all) {
        bool abandoned = false;
        for (uint32_t i = 0; i < request.count; ++i) {
          abandoned |= request.objects[i]->AcquireLocked(self);
        }
        return abandoned ? X_STATUS_ABANDONED_WAIT_0 : X_STATUS_SUCCESS;
      }
    } else {
      for (uint32_t i = 0; i < request.count; ++i) {
        if (request.objects[i]->IsSignaledLocked(self)) {
          const bool abandoned = request.objects[i]->AcquireLocked(self);
          return (abandoned ? X_STATUS_ABANDONED_WAIT_0 : X_STATUS_SUCCESS) + i;
        }
      }
    }
    if (request.alertable && self && self->HasPendingApcs()) {
      return X_STATUS_USER_APC;
    }
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) {
      return X_STATUS_TIMEOUT;
    }
    std::optional<Clock::time_point> next = deadline;
    for (uint32_t i = 0; i < request.count; ++i) {
      if (auto object_deadline = request.objects[i]->NextDeadlineLocked()) {
        next = next ? std::min(*next, *object_deadline) : *object_deadline;
      }
    }
    if (next) {
      KernelWaitCondition().wait_until(lock, *next);
    } else {
      KernelWaitCondition().wait(lock);
    }
  }
}

}  // namespace detail

using detail::DoWait;
using detail::WaitRequest;

X_STATUS XObject::Wait(uint32_t, uint32_t, uint32_t alertable, const uint64_t* opt_timeout) {
  XObject* self = this;
  return DoWait({&self, 1, false, alertable != 0, opt_timeout});
}

X_STATUS XObject::WaitMultiple(uint32_t count, XObject* const* objects, uint32_t wait_type, uint32_t,
                               uint32_t, uint32_t alertable, const uint64_t* opt_timeout) {
  if (!count || !objects) {
    return X_STATUS_INVALID_PARAMETER;
  }
  return DoWait({objects, count, wait_type == 0, alertable != 0, opt_timeout});
}

X_STATUS XObject::SignalAndWait(XObject* signal_object, XObject* wait_object, uint32_t, uint32_t,
                                uint32_t alertable, const uint64_t* opt_timeout) {
  if (!signal_object || !wait_object) {
    return X_STATUS_INVALID_HANDLE;
  }
  WaitRequest request{&wait_object, 1, false, alertable != 0, opt_timeout};
  request.signal_first = signal_object;
  return DoWait(request);
}

XObject* XObject::GetNativeObject(KernelState* kernel_state, void* native_ptr, int32_t as_type) {
  if (!kernel_state || !native_ptr || !kernel_state->memory()) {
    return nullptr;
  }
  const uint32_t guest_address = kernel_state->memory()->HostToGuestVirtual(native_ptr);
  if (!guest_address) {
    return nullptr;
  }
  if (as_type < 0) {
    if (XObject* existing = kernel_state->LookupNativeObject(guest_address)) {
      return existing;  // LookupNativeObject answers a reference
    }
  }
  const int32_t type = as_type >= 0 ? as_type : *static_cast<const uint8_t*>(native_ptr);
  XObject* object = nullptr;
  switch (type) {
    case 0:
    case 1: {
      auto* event = new XEvent(kernel_state);
      event->InitializeNative(native_ptr, guest_address);
      object = event;
      break;
    }
    case 2: {
      auto* mutant = new XMutant(kernel_state);
      mutant->InitializeNative(native_ptr, guest_address);
      object = mutant;
      break;
    }
    case 5: {
      auto* semaphore = new XSemaphore(kernel_state);
      semaphore->InitializeNative(native_ptr, guest_address);
      object = semaphore;
      break;
    }
    case 8:
    case 9: {
      auto* timer = new XTimer(kernel_state);
      timer->InitializeNative(native_ptr, guest_address);
      object = timer;
      break;
    }
    default:
      // Threads are bound when they are created; other kinds have no object.
      return nullptr;
  }
  kernel_state->BindNativeObject(guest_address, object);  // the binding takes a reference
  return object;
}

}  // namespace vantor::system

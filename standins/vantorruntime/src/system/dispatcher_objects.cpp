/*
 * Implements the waitable kernel objects: events, semaphores, mutants and timers. Their state is
 * guarded by the shared KernelWaitMutex(), and methods ending in Locked expect the caller to hold
 * it. A waiter checks IsSignaledLocked and then takes the object with AcquireLocked, whose result
 * is true only for an abandoned mutant. Objects made with Initialize enter the handle table, while
 * InitializeNative binds them to a header in guest memory.
 */
#include "vantor/system/dispatcher_objects.h"

#include <mutex>

#include "system/guest_access.h"
#include "system/wait.h"
#include "vantor/byte_order.h"
#include "vantor/clock.h"
#include "vantor/memory.h"
#include "vantor/system/guest_records.h"
#include "vantor/system/kernel_state.h"
#include "vantor/system/xthread.h"

namespace vantor::system {

namespace {

// Host pointer to the bound guest header's signal-state word, or null.
uint8_t* GuestHeader(const XObject* object) {
  // Objects without a guest header yield null, and callers then skip the mirroring. The pointer is
  // to the start of the header, so callers add the field offset.
  if (!object->guest_object() || !object->memory()) {
    return nullptr;
  }
  return object->memory()->TranslateVirtual(object->guest_object());
}

}  // namespace

// --- XEvent ------------------------------------------------------------------

XEvent::XEvent(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}
XEvent::~XEvent() = default;

void XEvent::Initialize(bool manual_reset, bool initial_state) {
  manual_reset_ = manual_reset;
  signaled_ = initial_state;
  kernel_state_->object_table()->AddHandle(this, nullptr);
}

void XEvent::InitializeNative(void* native_ptr, uint32_t guest_address) {
  const auto* header = static_cast<const uint8_t*>(native_ptr);
  // Header type 0 is a manual-reset event; any other value is treated as auto-reset.
  manual_reset_ = header[guest::header::kType] == 0;
  signaled_ = load_and_swap<uint32_t>(header + guest::header::kSignalState) != 0;
  BindGuestObject(guest_address);
}

// Mirrors signaled_ into guest memory in guest byte order.
void XEvent::StoreGuestState() {
  if (uint8_t* header = GuestHeader(this)) {
    store_and_swap<uint32_t>(header + guest::header::kSignalState, signaled_ ? 1 : 0);
  }
}

int32_t XEvent::Set(uint32_t, bool) {
  int32_t previous;
  {
    std::lock_guard lock(KernelWaitMutex());
    previous = signaled_ ? 1 : 0;
    signaled_ = true;
    StoreGuestState();
  }
  // Notified after the lock is released, so woken threads do not at once block on it.
  KernelWaitCondition().notify_all();
  return previous;
}

int32_t XEvent::Pulse(uint32_t, bool) {
  // Signals, lets the threads that wait now run, and resets. Without waiters
  // the event just stays reset.
  int32_t previous;
  {
    std::lock_guard lock(KernelWaitMutex());
    previous = signaled_ ? 1 : 0;
    signaled_ = true;
  }
  // The lock must be free during the yield, since a waiter needs it to see signaled_ and take the
  // event.
  KernelWaitCondition().notify_all();
  // Give waiters the chance to take it, then reset.
  thread::MaybeYield();
  {
    std::lock_guard lock(KernelWaitMutex());
    signaled_ = false;
    StoreGuestState();
  }
  return previous;
}

int32_t XEvent::Reset() {
  std::lock_guard lock(KernelWaitMutex());
  const int32_t previous = signaled_ ? 1 : 0;
  signaled_ = false;
  StoreGuestState();
  return previous;
}

bool XEvent::IsSignaledLocked(XThread*) const { return signaled_; }

bool XEvent::AcquireLocked(XThread*) {
  // An auto-reset event is used up by the first waiter that takes it; a manual-reset one stays
  // signaled until Reset or Pulse.
  if (!manual_reset_) {
    signaled_ = false;
    StoreGuestState();
  }
  return false;
}

bool XEvent::SignalLocked(XThread*) {
  signaled_ = true;
  StoreGuestState();
  return true;
}

// --- XSemaphore --------------------------------------------------------------

XSemaphore::XSemaphore(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}
XSemaphore::~XSemaphore() = default;

bool XSemaphore::Initialize(int32_t initial_count, int32_t maximum_count) {
  if (initial_count < 0 || maximum_count < 1 || initial_count > maximum_count) {
    return false;
  }
  count_ = initial_count;
  maximum_ = maximum_count;
  kernel_state_->object_table()->AddHandle(this, nullptr);
  return true;
}

void XSemaphore::InitializeNative(void* native_ptr, uint32_t guest_address) {
  const auto* header = static_cast<const uint8_t*>(native_ptr);
  count_ = static_cast<int32_t>(load_and_swap<uint32_t>(header + guest::header::kSignalState));
  maximum_ = static_cast<int32_t>(load_and_swap<uint32_t>(header + guest::header::kSemaphoreLimit));
  // Guest values are clamped where Initialize would refuse them: a limit of 0 becomes 1 and a
  // count of -1 becomes 0.
  if (maximum_ < 1) maximum_ = 1;
  if (count_ < 0) count_ = 0;
  BindGuestObject(guest_address);
}

bool XSemaphore::ReleaseSemaphore(int32_t release_count, int32_t* out_previous_count) {
  bool released = false;
  {
    std::lock_guard lock(KernelWaitMutex());
    // The previous count is reported even when the release is refused.
    if (out_previous_count) {
      *out_previous_count = count_;
    }
    // Subtracting avoids the overflow that count_ + release_count could cause. With count 3 and
    // maximum 5, releasing 2 succeeds, while releasing 3 is refused whole and the count stays 3.
    if (release_count > 0 && release_count <= maximum_ - count_) {
      count_ += release_count;
      released = true;
      if (uint8_t* header = GuestHeader(this)) {
        store_and_swap<uint32_t>(header + guest::header::kSignalState, static_cast<uint32_t>(count_));
      }
    }
  }
  if (released) {
    KernelWaitCondition().notify_all();
  }
  return released;
}

int32_t XSemaphore::count() const {
  std::lock_guard lock(KernelWaitMutex());
  return count_;
}

bool XSemaphore::IsSignaledLocked(XThread*) const { return count_ > 0; }

bool XSemaphore::AcquireLocked(XThread*) {
  // Relies on IsSignaledLocked having been true under the same lock; otherwise the count would go
  // negative.
  --count_;
  if (uint8_t* header = GuestHeader(this)) {
    store_and_swap<uint32_t>(header + guest::header::kSignalState, static_cast<uint32_t>(count_));
  }
  return false;
}

bool XSemaphore::SignalLocked(XThread*) {
  if (count_ >= maximum_) {
    return false;
  }
  ++count_;
  return true;
}

// --- XMutant -----------------------------------------------------------------

XMutant::XMutant(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}

XMutant::~XMutant() {
  // A held mutant owns a reference to its owner thread, which must be returned here.
  if (owner_) {
    owner_->Release();
  }
}

void XMutant::Initialize(bool initial_owner) {
  if (initial_owner) {
    // Without a current guest thread the mutant starts unowned, even if initial ownership was
    // asked for.
    if (XThread* thread = XThread::GetCurrentThread()) {
      std::lock_guard lock(KernelWaitMutex());
      thread->Retain();
      owner_ = thread;
      recursion_ = 1;
    }
  }
  kernel_state_->object_table()->AddHandle(this, nullptr);
}

void XMutant::InitializeNative(void*, uint32_t guest_address) { BindGuestObject(guest_address); }

X_STATUS XMutant::ReleaseMutant(uint32_t, bool, bool) {
  XThread* self = XThread::GetCurrentThread();
  XThread* released_owner = nullptr;
  {
    std::lock_guard lock(KernelWaitMutex());
    // The null test matters on a host thread: self is null there and would match an unowned
    // mutant, taking recursion_ below zero.
    if (!owner_ || owner_ != self) {
      return X_STATUS_MUTANT_NOT_OWNED;
    }
    if (--recursion_ == 0) {
      // The pointer is carried out of the block so that the reference is dropped after the lock is
      // released.
      released_owner = owner_;
      owner_ = nullptr;
    }
  }
  if (released_owner) {
    KernelWaitCondition().notify_all();
    released_owner->Release();
  }
  return X_STATUS_SUCCESS;
}

XThread* XMutant::owner() const {
  std::lock_guard lock(KernelWaitMutex());
  return owner_;
}

uint32_t XMutant::recursion_count() const {
  std::lock_guard lock(KernelWaitMutex());
  return recursion_;
}

bool XMutant::IsSignaledLocked(XThread* waiter) const {
  // Free, already held by this waiter (a recursive take), or left behind by a thread that has
  // finished.
  return !owner_ || owner_ == waiter || owner_->finished();
}

bool XMutant::AcquireLocked(XThread* waiter) {
  bool abandoned = false;
  if (owner_ && owner_ != waiter) {
    // The owner ended without releasing it.
    abandoned = true;
    owner_->Release();
    owner_ = nullptr;
    recursion_ = 0;
  }
  if (!waiter) {
    // A host thread takes it without becoming an owner.
    return abandoned;
  }
  // Each further take by the owner needs its own release: after two takes recursion_ is 2, and the
  // first release leaves the mutant owned.
  if (owner_ == waiter) {
    ++recursion_;
  } else {
    waiter->Retain();
    owner_ = waiter;
    recursion_ = 1;
  }
  return abandoned;
}

bool XMutant::SignalLocked(XThread* signaller) {
  if (!owner_ || owner_ != signaller) {
    return false;
  }
  if (--recursion_ == 0) {
    // Released under the lock; the thread object outlives this reference drop
    // because the signaller is the running thread.
    owner_->Release();
    owner_ = nullptr;
  }
  return true;
}

// --- XTimer ------------------------------------------------------------------

XTimer::XTimer(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}

XTimer::~XTimer() {
  if (kernel_state_) {
    // Disarmed first, because ArmTimer was given a raw pointer to this timer.
    kernel_state_->DisarmTimer(this);
  }
  if (routine_thread_) {
    routine_thread_->Release();
  }
}

void XTimer::Initialize(uint32_t timer_type) {
  // Type 0 means manual reset here, whereas a guest header marks the same kind with type 8.
  manual_reset_ = timer_type == 0;
  kernel_state_->object_table()->AddHandle(this, nullptr);
}

void XTimer::InitializeNative(void* native_ptr, uint32_t guest_address) {
  manual_reset_ = static_cast<const uint8_t*>(native_ptr)[guest::header::kType] == 8;
  BindGuestObject(guest_address);
}

X_STATUS XTimer::SetTimer(int64_t due_time, uint32_t period_ms, uint32_t routine, uint32_t routine_arg,
                          bool) {
  // The routine is to run on the thread that sets the timer. If that is a host thread, the pointer
  // is null and expiry only signals.
  XThread* thread = routine ? XThread::GetCurrentThread() : nullptr;
  XThread* previous_thread = nullptr;
  {
    std::lock_guard lock(KernelWaitMutex());
    signaled_ = false;
    due_ = detail::GuestDeadline(due_time);
    due_raw_ = due_time;
    period_ = std::chrono::milliseconds(period_ms);
    routine_ = routine;
    routine_arg_ = routine_arg;
    previous_thread = routine_thread_;
    routine_thread_ = thread;
    // Retained before the previous reference is dropped below, so re-arming from the same thread
    // cannot release its last reference in between.
    if (thread) thread->Retain();
  }
  if (previous_thread) previous_thread->Release();
  kernel_state_->ArmTimer(this);
  return X_STATUS_SUCCESS;
}

X_STATUS XTimer::Cancel() {
  kernel_state_->DisarmTimer(this);
  std::lock_guard lock(KernelWaitMutex());
  // With no due time FireLocked does nothing. signaled_ keeps its value, so a timer that has
  // already fired stays signaled.
  due_.reset();
  return X_STATUS_SUCCESS;
}

bool XTimer::IsSignaledLocked(XThread*) const { return signaled_; }

bool XTimer::AcquireLocked(XThread*) {
  if (!manual_reset_) {
    signaled_ = false;
  }
  return false;
}

std::optional<std::chrono::steady_clock::time_point> XTimer::NextDeadlineLocked() const { return due_; }

void XTimer::FireLocked(std::chrono::steady_clock::time_point now) {
  if (!due_ || now < *due_) {
    return;
  }
  signaled_ = true;
  if (routine_ && routine_thread_) {
    // Copied into the callback, so a later SetTimer does not change a call already queued. The
    // 64-bit due time is passed as low and high words: 0x100000002 becomes 2 and 1.
    const uint32_t routine = routine_;
    const uint32_t argument = routine_arg_;
    const uint64_t due = static_cast<uint64_t>(due_raw_);
    routine_thread_->EnqueueHostCallbackLocked([routine, argument, due] {
      CallGuestFunction(routine, {argument, static_cast<uint32_t>(due), static_cast<uint32_t>(due >> 32)});
    });
  }
  if (period_.count() > 0) {
    *due_ += period_;
    // Keeps the schedule unless it has fallen behind. With a period of 10 and a due time of 100,
    // firing at 105 gives 110; firing at 135 gives 145, so missed periods collapse into one
    // expiry.
    if (*due_ < now) *due_ = now + period_;
  } else {
    // A one-shot timer clears its due time, so it fires once per SetTimer.
    due_.reset();
  }
}

}  // namespace vantor::system

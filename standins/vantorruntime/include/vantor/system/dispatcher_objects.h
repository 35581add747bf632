// The waitable kernel objects: events, semaphores, mutants and timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "vantor/system/xobject.h"

namespace vantor::system {

class XEvent : public XObject {
 public:
  static constexpr Type kObjectType = Type::Event;
  explicit XEvent(KernelState* kernel_state);
  ~XEvent() override;

  // Gives the object its first handle (a handle-created object).
  void Initialize(bool manual_reset, bool initial_state);
  // Binds the object to a guest header (type byte 0 manual, 1 auto; state at 0x04).
  void InitializeNative(void* native_ptr, uint32_t guest_address);

  // Each answers the previous signal state.
  int32_t Set(uint32_t priority_increment, bool wait);
  int32_t Pulse(uint32_t priority_increment, bool wait);
  int32_t Reset();
  bool manual_reset() const { return manual_reset_; }

  bool IsSignaledLocked(XThread* waiter) const override;
  bool AcquireLocked(XThread* waiter) override;
  bool SignalLocked(XThread* signaller) override;

 private:
  void StoreGuestState();
  bool manual_reset_ = true;
  bool signaled_ = false;
};

class XSemaphore : public XObject {
 public:
  static constexpr Type kObjectType = Type::Semaphore;
  explicit XSemaphore(KernelState* kernel_state);
  ~XSemaphore() override;

  // False (and no handle) for counts that make no semaphore: a negative
  // count, a maximum below 1 or a count above the maximum.
  bool Initialize(int32_t initial_count, int32_t maximum_count);
  void InitializeNative(void* native_ptr, uint32_t guest_address);
  // Adds release_count; false, changing nothing, when that would pass the
  // maximum or release_count is not positive. The previous count is answered
  // either way.
  bool ReleaseSemaphore(int32_t release_count, int32_t* out_previous_count);
  int32_t count() const;

  bool IsSignaledLocked(XThread* waiter) const override;
  bool AcquireLocked(XThread* waiter) override;
  bool SignalLocked(XThread* signaller) override;

 private:
  int32_t count_ = 0;
  int32_t maximum_ = 1;
};

class XMutant : public XObject {
 public:
  static constexpr Type kObjectType = Type::Mutant;
  explicit XMutant(KernelState* kernel_state);
  ~XMutant() override;

  void Initialize(bool initial_owner);
  void InitializeNative(void* native_ptr, uint32_t guest_address);
  // Releases one level of ownership of the calling thread. X_STATUS_SUCCESS,
  // or X_STATUS_MUTANT_NOT_OWNED when the caller is not the owner.
  X_STATUS ReleaseMutant(uint32_t priority_increment, bool abandon, bool wait);
  XThread* owner() const;
  uint32_t recursion_count() const;

  // Free, owned by the waiter (recursive), or abandoned by a thread that ended.
  bool IsSignaledLocked(XThread* waiter) const override;
  bool AcquireLocked(XThread* waiter) override;
  bool SignalLocked(XThread* signaller) override;

 private:
  XThread* owner_ = nullptr;  // holds a reference while set
  uint32_t recursion_ = 0;
};

class XTimer : public XObject {
 public:
  static constexpr Type kObjectType = Type::Timer;
  explicit XTimer(KernelState* kernel_state);
  ~XTimer() override;

  // Timer type 0: notification (stays signalled), 1: synchronization (a wait
  // takes the signal).
  void Initialize(uint32_t timer_type);
  void InitializeNative(void* native_ptr, uint32_t guest_address);
  // due_time in guest units (negative relative, positive absolute); period in
  // milliseconds (0: once). routine (a guest function) is queued as an APC to
  // the thread that set the timer each time it fires, with routine_arg and
  // the due time's two halves.
  X_STATUS SetTimer(int64_t due_time, uint32_t period_ms, uint32_t routine, uint32_t routine_arg,
                    bool resume);
  X_STATUS Cancel();

  bool IsSignaledLocked(XThread* waiter) const override;
  bool AcquireLocked(XThread* waiter) override;
  std::optional<std::chrono::steady_clock::time_point> NextDeadlineLocked() const override;
  // Called by the kernel's timer worker when the due time has come: signals,
  // queues the routine and re-arms a periodic timer.
  void FireLocked(std::chrono::steady_clock::time_point now);

 private:
  bool manual_reset_ = true;
  bool signaled_ = false;
  std::optional<std::chrono::steady_clock::time_point> due_;
  int64_t due_raw_ = 0;
  std::chrono::milliseconds period_{0};
  uint32_t routine_ = 0;
  uint32_t routine_arg_ = 0;
  XThread* routine_thread_ = nullptr;  // holds a reference while set
};

}  // namespace vantor::system

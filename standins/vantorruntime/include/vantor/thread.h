// Host threading: threads, events, waits, names and ids, atomics and the
// global critical region.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vantor::thread {

void Sleep(std::chrono::microseconds duration);
inline void Sleep(std::chrono::milliseconds duration) {
  Sleep(std::chrono::duration_cast<std::chrono::microseconds>(duration));
}
void MaybeYield();
void SyncMemory();
// Names the calling thread for debuggers and crash reports.
void set_current_thread_name(std::string_view name);
// The operating system's id of the calling thread.
uint32_t current_thread_system_id();
uint32_t logical_processor_count();

// Atomic compare-and-swap: stores new_value when *value equals old_value;
// answers whether it did.
bool atomic_cas(int32_t old_value, int32_t new_value, volatile int32_t* value);
bool atomic_cas(uint32_t old_value, uint32_t new_value, volatile uint32_t* value);
bool atomic_cas(int64_t old_value, int64_t new_value, volatile int64_t* value);
bool atomic_cas(uint64_t old_value, uint64_t new_value, volatile uint64_t* value);
void atomic_store_release(uint32_t value, volatile uint32_t* target);
void atomic_store_release(uint64_t value, volatile uint64_t* target);
int32_t atomic_inc(volatile int32_t* value);
int32_t atomic_dec(volatile int32_t* value);

// One process-wide recursive lock for short critical sections of the kernel.
class global_critical_region {
 public:
  static std::recursive_mutex& mutex();
  std::unique_lock<std::recursive_mutex> Acquire() { return std::unique_lock(mutex()); }
};

enum class WaitResult {
  kSuccess = 0,
  kUserCallback = 0xC0,
  kTimeout = 0x102,
  kAbandoned = 0x80,
  kFailed = -1,
};

inline constexpr std::chrono::milliseconds kInfinite = std::chrono::milliseconds::max();

// Something a thread can wait on: signalled or not.
class WaitHandle {
 public:
  virtual ~WaitHandle();
  WaitHandle(const WaitHandle&) = delete;
  WaitHandle& operator=(const WaitHandle&) = delete;

 protected:
  WaitHandle() = default;

 public:
  // The wait machinery calls these with its one lock held.
  virtual bool IsSignaledLocked() const = 0;
  virtual void ConsumeLocked() {}  // an auto-reset object resets when a wait takes it
  // Signals the object as SignalAndWait does; false when it cannot be signalled.
  virtual bool SignalLocked() { return false; }
  // Pulses: a count that changes with every pulse, and taking one pulse's wake-up
  // (false when the pulse has woken as many waiters as it may).
  virtual uint64_t PulseGenerationLocked() const { return 0; }
  virtual bool TakePulseLocked() { return false; }
};

class Event : public WaitHandle {
 public:
  static std::unique_ptr<Event> CreateManualResetEvent(bool initial_state);
  static std::unique_ptr<Event> CreateAutoResetEvent(bool initial_state);
  ~Event() override;

  void Set();
  void Reset();
  // Wakes the threads waiting now (manual reset) or one of them (auto reset),
  // and leaves the event reset. A pulse with no waiter is lost.
  void Pulse();
  bool is_manual_reset() const { return manual_reset_; }
  // The Win32 event (a winevent HANDLE) that stands for this event towards the
  // graphics API: a SetEvent of the handle sets this event. Made on first use,
  // closed with the event.
  void* native_handle();

 private:
  struct NativeLink;
  Event(bool manual_reset, bool initial_state);
  bool IsSignaledLocked() const override { return signaled_; }
  void ConsumeLocked() override;
  bool SignalLocked() override {
    signaled_ = true;
    return true;
  }
  uint64_t PulseGenerationLocked() const override { return pulse_generation_; }
  bool TakePulseLocked() override;
  bool manual_reset_;
  bool signaled_;
  uint64_t pulse_generation_ = 0;
  bool pulse_taken_ = false;  // an auto-reset pulse wakes one waiter
  std::once_flag native_once_;
  std::shared_ptr<NativeLink> native_;
};

class Semaphore : public WaitHandle {
 public:
  static std::unique_ptr<Semaphore> Create(int32_t initial_count, int32_t maximum_count);
  ~Semaphore() override;
  // Adds release_count; false (nothing changed) when that would pass the maximum.
  bool Release(int32_t release_count, int32_t* out_previous_count);

 private:
  Semaphore(int32_t initial_count, int32_t maximum_count);
  bool IsSignaledLocked() const override { return count_ > 0; }
  void ConsumeLocked() override { --count_; }
  bool SignalLocked() override;
  int32_t count_;
  int32_t maximum_;
};

// Waits until the handle is signalled or the timeout passes.
WaitResult Wait(WaitHandle* handle, bool is_alertable, std::chrono::milliseconds timeout = kInfinite);
// Waits for one (wait_all false: the answer names its index) or all handles.
std::pair<WaitResult, size_t> WaitMultiple(WaitHandle* const* handles, size_t count, bool wait_all,
                                           bool is_alertable,
                                           std::chrono::milliseconds timeout = kInfinite);
// Signals one handle (events are set, semaphores released by one) and waits on another.
WaitResult SignalAndWait(WaitHandle* to_signal, WaitHandle* to_wait, bool is_alertable,
                         std::chrono::milliseconds timeout = kInfinite);

// A host thread; signalled when its function has returned.
class Thread : public WaitHandle {
 public:
  struct CreationParameters {
    size_t stack_size = 0;  // 0: the host default
    bool create_suspended = false;
    int32_t initial_priority = 0;
  };
  // Starts a thread running start_routine. Null when the host cannot create it.
  static std::unique_ptr<Thread> Create(CreationParameters params,
                                        std::function<void()> start_routine);
  // The calling thread's object, null for threads not made by Create.
  static Thread* GetCurrentThread();
  // Destroying a running thread detaches it; it keeps running to its end.
  ~Thread() override;

  // Lets a thread created suspended start; false when it already runs.
  bool Resume();
  void set_name(std::string name);
  const std::string& name() const { return name_; }
  uint32_t system_id() const;
  bool finished() const;

 private:
  struct Shared;
  explicit Thread(std::shared_ptr<Shared> shared);
  bool IsSignaledLocked() const override;
  std::shared_ptr<Shared> shared_;
  std::string name_;
};

}  // namespace vantor::thread

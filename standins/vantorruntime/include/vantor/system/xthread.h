// Guest threads: translated code running on host threads, with their guest
// records (processor control region, thread block, stack, TLS values).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vantor/system/xobject.h"
#include "vantor/thread.h"

struct PPCContext;

namespace vantor::runtime {
class ThreadState;
}

namespace vantor::system {

// Creation flag bits of the guest.
inline constexpr uint32_t kThreadCreateSuspended = 0x1;
inline constexpr uint32_t kThreadCreateSystem = 0x2;
inline constexpr uint32_t kThreadCreateReturnThreadBlock = 0x80;

// Calls the guest function at address on the calling thread's context with up
// to six arguments in r3..r8; answers r3. A missing function is logged and
// answers 0. The registers it sets are restored, apart from r3.
uint64_t CallGuestFunction(uint32_t address, std::initializer_list<uint64_t> args);

class XThread : public XObject {
 public:
  static constexpr Type kObjectType = Type::Thread;

  XThread(KernelState* kernel_state, uint32_t stack_size, uint32_t xapi_thread_startup,
          uint32_t start_address, uint32_t start_context, uint32_t creation_flags, bool guest_thread,
          bool main_thread = false, uint32_t guest_process = 0);
  ~XThread() override;

  // Sets up the guest records and the host thread and starts it (unless the
  // creation flags ask for a suspended start). Statuses of 0x40000000 or more
  // are failures.
  X_STATUS Create();
  // Ends the calling thread (which must be this one): unwinds its translated
  // code and never returns.
  X_STATUS Exit(int32_t exit_code);
  // Asks the thread to end: it ends at its next kernel call (waits, delays,
  // CheckTitleTermination). Wakes it when it waits.
  void RequestTermination(int32_t exit_code);

  // The guest thread running on the calling host thread, or null.
  static XThread* GetCurrentThread();
  static uint32_t GetCurrentThreadId();

  uint32_t thread_id() const { return thread_id_; }
  uint32_t guest_object_address() const { return guest_object_; }  // thread block
  uint32_t pcr_address() const { return pcr_address_; }
  uint32_t stack_base() const { return stack_base_; }
  uint32_t stack_limit() const { return stack_limit_; }
  uint32_t stack_size() const { return stack_size_; }
  uint32_t start_address() const { return start_address_; }
  uint32_t creation_flags() const { return creation_flags_; }
  uint32_t guest_process() const { return guest_process_; }
  bool is_guest_thread() const { return guest_thread_; }
  bool main_thread() const { return main_thread_; }
  bool running() const { return running_.load(); }
  bool finished() const { return finished_.load(); }
  int32_t exit_code() const { return exit_code_.load(); }
  runtime::ThreadState* thread_state() const { return thread_state_.get(); }
  PPCContext* context() const;

  const std::string& thread_name() const { return thread_name_; }
  // The host thread that runs this one; null before it is made.
  thread::Thread* host_thread() const { return host_thread_.get(); }
  void set_name(std::string name);

  // Suspension: a count; the thread does not run while it is above 0. A
  // thread created suspended starts at 1. The previous count is answered.
  X_STATUS Resume(uint32_t* out_suspend_count = nullptr);
  X_STATUS Suspend(uint32_t* out_suspend_count = nullptr);
  uint32_t suspend_count() const;

  void SetAffinity(uint32_t affinity);
  uint32_t affinity() const { return affinity_.load(); }
  // The processor the thread runs on (0..5): the lowest set bit of the affinity.
  uint8_t active_cpu() const { return active_cpu_.load(); }
  void SetActiveCpu(uint8_t cpu);
  int32_t QueryPriority() const { return priority_.load(); }
  void SetPriority(int32_t priority);

  // Sleeps the calling thread (this one) for a guest interval (negative
  // relative, positive absolute). 0 after the interval, 0xC0 when alertable
  // and APCs became pending.
  X_STATUS Delay(uint32_t processor_mode, uint32_t alertable, uint64_t interval);

  // TLS values, kept in guest memory. False for a slot out of range.
  bool GetTLSValue(uint32_t slot, uint32_t* out_value) const;
  bool SetTLSValue(uint32_t slot, uint32_t value);

  void EnterCriticalRegion();
  void LeaveCriticalRegion();
  int32_t critical_region_depth() const { return critical_region_.load(); }

  uint32_t last_error() const;
  void set_last_error(uint32_t error);

  // Host callbacks run on this thread at its next APC delivery; queueing one
  // wakes an alertable wait of the thread.
  void EnqueueHostCallback(std::function<void()> callback);
  // The same with the kernel wait lock held (the caller wakes the waiters).
  void EnqueueHostCallbackLocked(std::function<void()> callback);
  // True when guest APCs or host callbacks wait for delivery.
  bool HasPendingApcs() const;
  // Runs the host callbacks and delivers the APCs linked into the thread
  // block's two lists (the kernel routine unless it is the kernel's marker,
  // then the normal routine). Call on this thread.
  void DeliverAPCs();
  // Ends the calling thread when the title is terminating or it was asked to
  // end; blocks while it is suspended.
  void CheckTitleTermination();

  // The wait machinery: signalled when the thread has ended.
  bool IsSignaledLocked(XThread* waiter) const override;
  bool AcquireLocked(XThread*) override { return false; }
  bool termination_requested() const { return terminate_requested_.load(); }

 protected:
  // Body of the host thread; XHostThread runs a host function instead.
  virtual void Execute();
  void RunOnHostThread();
  void set_exit_code(int32_t code) { exit_code_.store(code); }

 private:
  friend class KernelState;
  bool SetupGuestRecords();
  void FreeGuestRecords();
  void BlockWhileSuspended();

  uint32_t stack_size_;
  uint32_t xapi_thread_startup_;
  uint32_t start_address_;
  uint32_t start_context_;
  uint32_t creation_flags_;
  bool guest_thread_;
  bool main_thread_;
  uint32_t guest_process_;

  uint32_t thread_id_ = 0;
  uint32_t pcr_address_ = 0;
  uint32_t tls_address_ = 0;
  uint32_t stack_allocation_ = 0;
  uint32_t stack_base_ = 0;
  uint32_t stack_limit_ = 0;
  std::unique_ptr<runtime::ThreadState> thread_state_;
  std::unique_ptr<thread::Thread> host_thread_;
  std::string thread_name_;

  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> terminate_requested_{false};
  std::atomic<int32_t> exit_code_{0};
  std::atomic<uint32_t> affinity_{0};
  std::atomic<uint8_t> active_cpu_{0};
  std::atomic<int32_t> priority_{0};
  std::atomic<int32_t> critical_region_{0};
  uint32_t suspend_count_ = 0;  // under the kernel wait lock

  mutable std::mutex callback_mutex_;
  std::deque<std::function<void()>> host_callbacks_;
};

// A kernel thread that runs a host function, with its own guest records and
// thread state so that it can call guest code.
class XHostThread : public XThread {
 public:
  XHostThread(KernelState* kernel_state, uint32_t stack_size, uint32_t creation_flags,
              std::function<int32_t()> host_function);
  ~XHostThread() override;

 protected:
  void Execute() override;

 private:
  std::function<int32_t()> host_function_;
};

}  // namespace vantor::system

// Host threads and waits. Every wait handle shares one lock and one condition
// variable: a signal wakes all waiters, each re-checks its own handles. Simple
// and free of lost wake-ups; waits are short and few in this runtime.
#include "vantor/thread.h"

#include "winevent/winevent.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

namespace vantor::thread {

namespace {

// Allocated once and never deleted, so threads still running while static objects are destroyed at
// exit can lock it. The condition variable below follows the same pattern.
std::mutex& WaitMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::condition_variable& WaitCondition() {
  static std::condition_variable* condition = new std::condition_variable;
  return *condition;
}

// Waits on the shared condition until ready() holds or the timeout passes.
template <typename Ready>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, Ready ready) {
  // The caller holds the lock, and ready() runs under it, first before any sleep. An already
  // signaled handle therefore returns at once, and a zero timeout is a plain poll. ready() may
  // also consume the signal, so a true result means the signal has already been taken.
  if (timeout == kInfinite) {
    WaitCondition().wait(lock, ready);
    return true;
  }
  return WaitCondition().wait_for(lock, timeout, ready);
}

thread_local class Thread* current_thread = nullptr;

}  // namespace

void Sleep(std::chrono::microseconds duration) {
  // Zero or negative durations give up the rest of the time slice instead of sleeping.
  if (duration.count() <= 0) {
    sched_yield();
    return;
  }
  std::this_thread::sleep_for(duration);
}

void MaybeYield() { sched_yield(); }

void SyncMemory() { std::atomic_thread_fence(std::memory_order_seq_cst); }

void set_current_thread_name(std::string_view name) {
  // The kernel keeps 15 characters of a thread's name.
  std::string short_name(name.substr(0, 15));
  // The copy is needed for its terminating null, which a string_view does not promise. A longer
  // name would make the call fail and leave the old name in place.
  pthread_setname_np(pthread_self(), short_name.c_str());
}

uint32_t current_thread_system_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint32_t logical_processor_count() {
  const unsigned count = std::thread::hardware_concurrency();
  // The standard library may report 0 when the count is unknown, and callers must get at least
  // one.
  return count ? count : 1;
}

// Returns true only if *value held old_value and was replaced. The builtin takes the pointer
// first, so the arguments change order here. It is also a full memory barrier.
bool atomic_cas(int32_t old_value, int32_t new_value, volatile int32_t* value) {
  return __sync_bool_compare_and_swap(value, old_value, new_value);
}
bool atomic_cas(uint32_t old_value, uint32_t new_value, volatile uint32_t* value) {
  return __sync_bool_compare_and_swap(value, old_value, new_value);
}
bool atomic_cas(int64_t old_value, int64_t new_value, volatile int64_t* value) {
  return __sync_bool_compare_and_swap(value, old_value, new_value);
}
bool atomic_cas(uint64_t old_value, uint64_t new_value, volatile uint64_t* value) {
  return __sync_bool_compare_and_swap(value, old_value, new_value);
}
void atomic_store_release(uint32_t value, volatile uint32_t* target) {
  __atomic_store_n(target, value, __ATOMIC_RELEASE);
}
void atomic_store_release(uint64_t value, volatile uint64_t* target) {
  __atomic_store_n(target, value, __ATOMIC_RELEASE);
}
// Returns the new value, so going from 0 to 1 yields 1; atomic_dec likewise returns the value
// after the step.
int32_t atomic_inc(volatile int32_t* value) { return __sync_add_and_fetch(value, 1); }
int32_t atomic_dec(volatile int32_t* value) { return __sync_sub_and_fetch(value, 1); }

// Recursive, so a thread already inside the region may enter it again; it must unlock as many
// times as it locked.
std::recursive_mutex& global_critical_region::mutex() {
  static std::recursive_mutex* mutex = new std::recursive_mutex;
  return *mutex;
}

WaitHandle::~WaitHandle() = default;

// ---------------------------------------------------------------------------
// Events and semaphores.

// The native handle's observer reaches the event only through this link, which
// the event's destructor cuts, so a SetEvent racing the destruction is harmless.
struct Event::NativeLink {
  std::mutex mutex;
  Event* event = nullptr;
  HANDLE handle = nullptr;
};

Event::Event(bool manual_reset, bool initial_state) : manual_reset_(manual_reset), signaled_(initial_state) {}

Event::~Event() {
  if (!native_) return;
  {
    // An observer call that is already in Set() holds this mutex, so destruction waits for it to
    // finish. Later calls find a null event and do nothing.
    std::lock_guard lock(native_->mutex);
    native_->event = nullptr;
  }
  CloseHandle(native_->handle);
}

void* Event::native_handle() {
  // The handle is created on first request, and later calls return the same one. If creation
  // fails, null is stored and returned from then on, as call_once does not run again.
  std::call_once(native_once_, [this] {
    auto link = std::make_shared<NativeLink>();
    link->event = this;
    link->handle = CreateEventW(nullptr, manual_reset_, false, nullptr);
    if (link->handle != nullptr) {
      // The callback captures the shared link, not the event, so the link stays valid for as long
      // as the callback exists. It locks the link first and the wait lock inside Set(); keep that
      // order.
      winevent::ObserveSet(link->handle, [link] {
        std::lock_guard lock(link->mutex);
        if (link->event != nullptr) link->event->Set();
      });
    }
    native_ = std::move(link);
  });
  return native_->handle;
}

std::unique_ptr<Event> Event::CreateManualResetEvent(bool initial_state) {
  return std::unique_ptr<Event>(new Event(true, initial_state));
}

std::unique_ptr<Event> Event::CreateAutoResetEvent(bool initial_state) {
  return std::unique_ptr<Event>(new Event(false, initial_state));
}

// Called under the wait lock by a wait that succeeds. Clearing an auto-reset event here lets one
// waiter through per signal, while a manual-reset event stays set for the others.
void Event::ConsumeLocked() {
  if (!manual_reset_) {
    signaled_ = false;
  }
}

void Event::Set() {
  {
    // The flag must change under the lock; otherwise a waiter could test it, miss the change and
    // then sleep through the notification. Setting an event that is already set adds nothing.
    std::lock_guard lock(WaitMutex());
    signaled_ = true;
  }
  WaitCondition().notify_all();
}

void Event::Reset() {
  std::lock_guard lock(WaitMutex());
  signaled_ = false;
}

void Event::Pulse() {
  {
    std::lock_guard lock(WaitMutex());
    signaled_ = false;
    // A pulse leaves no lasting signal, only a new generation number. A waiter that began at
    // generation 4 sees 5 and may wake; one that starts afterwards records 5 and keeps waiting.
    ++pulse_generation_;
    pulse_taken_ = false;
  }
  WaitCondition().notify_all();
}

// Decides who gets a pulse: every waiter of a manual-reset event, but only the first to ask on an
// auto-reset one.
bool Event::TakePulseLocked() {
  if (manual_reset_) {
    return true;
  }
  if (pulse_taken_) {
    return false;
  }
  pulse_taken_ = true;
  return true;
}

Semaphore::Semaphore(int32_t initial_count, int32_t maximum_count)
    : count_(initial_count), maximum_(maximum_count) {}
Semaphore::~Semaphore() = default;

// Adds one without locking or notifying, for callers such as SignalAndWait that hold the wait lock
// and notify themselves. At the maximum it changes nothing and reports failure.
bool Semaphore::SignalLocked() {
  if (count_ >= maximum_) {
    return false;
  }
  ++count_;
  return true;
}

std::unique_ptr<Semaphore> Semaphore::Create(int32_t initial_count, int32_t maximum_count) {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    return nullptr;
  }
  return std::unique_ptr<Semaphore>(new Semaphore(initial_count, maximum_count));
}

bool Semaphore::Release(int32_t release_count, int32_t* out_previous_count) {
  {
    std::lock_guard lock(WaitMutex());
    // The sum is made in 64 bits because a count near the int32_t limit would overflow. Release is
    // all or nothing: with count 3 and maximum 5, releasing 3 gives 6, so it fails and the count
    // stays 3.
    if (release_count <= 0 || static_cast<int64_t>(count_) + release_count > maximum_) {
      return false;
    }
    if (out_previous_count) {
      *out_previous_count = count_;
    }
    count_ += release_count;
  }
  // Every waiter wakes, but each one that succeeds takes from the count under the lock, so the
  // surplus go back to sleep.
  WaitCondition().notify_all();
  return true;
}

// ---------------------------------------------------------------------------
// Waits.

namespace {

WaitResult WaitLocked(std::unique_lock<std::mutex>& lock, WaitHandle* handle,
                      std::chrono::milliseconds timeout) {
  // Taken under the lock before the first check, so pulses from before this wait do not count.
  uint64_t generation = handle->PulseGenerationLocked();
  auto ready = [&] {
    if (handle->IsSignaledLocked()) {
      handle->ConsumeLocked();
      return true;
    }
    // A pulse since this wait began wakes it, while the pulse has wake-ups left.
    const uint64_t now = handle->PulseGenerationLocked();
    if (now != generation) {
      // Recorded even if another waiter took the pulse, so this one does not try for the same
      // pulse again on its next wake-up.
      generation = now;
      return handle->TakePulseLocked();
    }
    return false;
  };
  return WaitUntil(lock, timeout, ready) ? WaitResult::kSuccess : WaitResult::kTimeout;
}

}  // namespace

WaitResult Wait(WaitHandle* handle, bool is_alertable, std::chrono::milliseconds timeout) {
  (void)is_alertable;  // host waits have no asynchronous procedure calls
  if (!handle) {
    return WaitResult::kFailed;
  }
  std::unique_lock lock(WaitMutex());
  return WaitLocked(lock, handle, timeout);
}

std::pair<WaitResult, size_t> WaitMultiple(WaitHandle* const* handles, size_t count, bool wait_all,
                                           bool is_alertable, std::chrono::milliseconds timeout) {
  (void)is_alertable;
  if (!handles || count == 0) {
    return {WaitResult::kFailed, 0};
  }
  for (size_t i = 0; i < count; ++i) {
    if (!handles[i]) {
      return {WaitResult::kFailed, 0};
    }
  }
  std::unique_lock lock(WaitMutex());
  std::vector<uint64_t> generations(count);
  for (size_t i = 0; i < count; ++i) {
    generations[i] = handles[i]->PulseGenerationLocked();
  }
  size_t index = 0;
  auto ready = [&] {
    if (wait_all) {
      // All handles are tested before any is consumed. Consuming along the way would use up
      // signals of a wait that then goes on sleeping.
      for (size_t i = 0; i < count; ++i) {
        if (!handles[i]->IsSignaledLocked()) {
          return false;
        }
      }
      for (size_t i = 0; i < count; ++i) {
        handles[i]->ConsumeLocked();
      }
      return true;
    }
    // The lowest signaled index wins: if handles 1 and 3 are set, 1 is consumed and returned, and
    // 3 stays signaled for a later wait.
    for (size_t i = 0; i < count; ++i) {
      if (handles[i]->IsSignaledLocked()) {
        handles[i]->ConsumeLocked();
        index = i;
        return true;
      }
    }
    // Pulses are looked at only when no handle has a lasting signal.
    for (size_t i = 0; i < count; ++i) {
      const uint64_t now = handles[i]->PulseGenerationLocked();
      if (now != generations[i]) {
        generations[i] = now;
        if (handles[i]->TakePulseLocked()) {
          index = i;
          return true;
        }
      }
    }
    return false;
  };
  if (!WaitUntil(lock, timeout, ready)) {
    return {WaitResult::kTimeout, 0};
  }
  return {WaitResult::kSuccess, wait_all ? 0 : index};
}

WaitResult SignalAndWait(WaitHandle* to_signal, WaitHandle* to_wait, bool is_alertable,
                         std::chrono::milliseconds timeout) {
  (void)is_alertable;
  if (!to_signal || !to_wait) {
    return WaitResult::kFailed;
  }
  // One lock for both: nothing can slip between the signal and the wait.
  std::unique_lock lock(WaitMutex());
  // A refused signal, such as a semaphore at its maximum, ends the call before any waiting.
  if (!to_signal->SignalLocked()) {
    return WaitResult::kFailed;
  }
  // Woken threads cannot re-check until the wait below releases the lock or this call returns.
  WaitCondition().notify_all();
  return WaitLocked(lock, to_wait, timeout);
}

// ---------------------------------------------------------------------------
// Threads.

struct Thread::Shared {
  std::function<void()> routine;
  bool started = false;   // allowed to run (guarded by the wait lock)
  bool finished = false;  // routine returned (guarded by the wait lock)
  // 0 means the host thread has not yet published its id.
  std::atomic<uint32_t> system_id{0};
  Thread* owner = nullptr;  // guarded by the wait lock; null once the object is gone
};

Thread::Thread(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::unique_ptr<Thread> Thread::Create(CreationParameters params, std::function<void()> start_routine) {
  if (!start_routine) {
    return nullptr;
  }
  auto shared = std::make_shared<Shared>();
  shared->routine = std::move(start_routine);
  // A suspended thread still gets its host thread at once; that thread publishes its id, then
  // blocks until Resume() sets this flag.
  shared->started = !params.create_suspended;
  std::unique_ptr<Thread> thread(new Thread(shared));
  shared->owner = thread.get();

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (params.stack_size) {
    // Sizes below the platform minimum would be rejected, so they are raised to it. A size of 0
    // keeps the default.
    pthread_attr_setstacksize(&attributes, std::max<size_t>(params.stack_size, PTHREAD_STACK_MIN));
  }
  // Nobody joins these threads; their end is seen through the finished flag.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // A heap copy carries shared ownership through the void* argument. The new thread frees it, or
  // the failure path below does if no thread started.
  auto* start = new std::shared_ptr<Shared>(shared);
  pthread_t handle;
  const int result = pthread_create(
      &handle, &attributes,
      [](void* argument) -> void* {
        std::shared_ptr<Shared> state = std::move(*static_cast<std::shared_ptr<Shared>*>(argument));
        delete static_cast<std::shared_ptr<Shared>*>(argument);
        // Stored before taking the lock and notifying, so a caller blocked in system_id() cannot
        // miss it.
        state->system_id.store(current_thread_system_id());
        {
          std::unique_lock lock(WaitMutex());
          WaitCondition().notify_all();
          WaitCondition().wait(lock, [&] { return state->started; });
          current_thread = state->owner;
        }
        state->routine();
        // Destroys whatever the routine captured before finished is set, so a waiter that sees the
        // end knows the captures have been released.
        state->routine = nullptr;
        {
          std::lock_guard lock(WaitMutex());
          state->finished = true;
        }
        current_thread = nullptr;
        WaitCondition().notify_all();
        return nullptr;
      },
      start);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    delete start;
    return nullptr;
  }
  return thread;
}

// Neither stops nor waits for the host thread, which keeps the shared state alive through its own
// reference.
Thread::~Thread() {
  std::lock_guard lock(WaitMutex());
  shared_->owner = nullptr;
}

// Null on threads that Create() did not start.
Thread* Thread::GetCurrentThread() { return current_thread; }

// Opens the start gate once. Returns false if the thread was already allowed to run, including one
// not created suspended.
bool Thread::Resume() {
  {
    std::lock_guard lock(WaitMutex());
    if (shared_->started) {
      return false;
    }
    shared_->started = true;
  }
  WaitCondition().notify_all();
  return true;
}

void Thread::set_name(std::string name) { name_ = std::move(name); }

// Blocks until the new thread has stored its id, which also happens for a suspended one. It takes
// the wait lock, so never call it with that lock held.
uint32_t Thread::system_id() const {
  std::unique_lock lock(WaitMutex());
  WaitCondition().wait(lock, [&] { return shared_->system_id.load() != 0; });
  return shared_->system_id.load();
}

bool Thread::finished() const {
  std::lock_guard lock(WaitMutex());
  return shared_->finished;
}

// finished is never cleared, so an ended thread stays signaled for later waits.
bool Thread::IsSignaledLocked() const { return shared_->finished; }

}  // namespace vantor::thread

/*
 * Holds the kernel state that guest threads share: process records, thread-local slots, the thread
 * list, bindings from guest addresses to objects, deferred calls, timers and title shutdown.
 * Separate mutexes guard the separate tables. Two workers start on first use: one takes DPC
 * entries off a list and calls their guest routines, the other sleeps until the earliest timer
 * deadline. Timers, the host thread count and the shutdown waits share KernelWaitMutex and its
 * condition. Destruction asks threads to end, stops the workers and waits, and only then drops
 * modules, handles and bindings.
 */
#include "vantor/system/kernel_state.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "system/guest_access.h"
#include "system/thread_exit.h"
#include "vantor/filesystem.h"
#include "vantor/logging.h"
#include "vantor/memory.h"
#include "vantor/system/dispatcher_objects.h"
#include "vantor/system/guest_records.h"
#include "vantor/system/xam/achievement_manager.h"
#include "vantor/system/xam/content_manager.h"
#include "vantor/system/xmodule.h"
#include "vantor/system/xthread.h"
#include "vantor/thread.h"
#include "vantor/thread_state.h"

namespace vantor::system {

namespace {

// The release store in the constructor pairs with the acquire load in kernel_state(), so a thread
// that sees the pointer also sees the constructed object.
std::atomic<KernelState*> the_kernel_state{nullptr};

LogCategoryId KernelCategory() {
  static const LogCategoryId id = RegisterLogCategory("krnl");
  return id;
}

}  // namespace

KernelState* kernel_state() { return the_kernel_state.load(std::memory_order_acquire); }

// --- NativeList ----------------------------------------------------------------

bool NativeList::IsQueued(uint32_t list_entry) const {
  return std::find(entries_.begin(), entries_.end(), list_entry) != entries_.end();
}

// Does not look for duplicates; a caller that must not queue twice asks IsQueued first. The hook
// runs after the entry is in the list, so a worker it wakes can find it. The list has no lock of
// its own.
void NativeList::Insert(uint32_t list_entry) {
  entries_.push_back(list_entry);
  if (on_insert_) on_insert_();
}

bool NativeList::Remove(uint32_t list_entry) {
  auto it = std::find(entries_.begin(), entries_.end(), list_entry);
  if (it == entries_.end()) {
    return false;
  }
  entries_.erase(it);
  return true;
}

// Zero means the list is empty, so zero cannot serve as an entry address. DpcWorker ends its drain
// on it.
uint32_t NativeList::Shift() {
  if (entries_.empty()) {
    return 0;
  }
  const uint32_t entry = entries_.front();
  entries_.pop_front();
  return entry;
}

// --- KernelState ---------------------------------------------------------------

KernelState::KernelState(memory::Memory* memory, runtime::FunctionDispatcher* function_dispatcher)
    : memory_(memory),
      function_dispatcher_(function_dispatcher),
      achievement_manager_(std::make_unique<xam::AchievementManager>()),
      library_folder_(filesystem::GetExecutableFolder()) {
  if (memory_) {
    process_info_block_ = memory_->SystemHeapAlloc(guest::process::kBlockSize, 0x20);
    if (process_info_block_) {
      // Cleared first, so fields other than the two type bytes start at zero.
      std::memset(memory_->TranslateVirtual(process_info_block_), 0, guest::process::kBlockSize);
      detail::StoreGuest8(memory_, title_process() + guest::process::kProcessTypeOffset, 1);
      detail::StoreGuest8(memory_, system_process() + guest::process::kProcessTypeOffset, 2);
    }
  }
  dpc_list_.set_on_insert([this] { NotifyDpcQueued(); });
  // Published last, when the process records and the DPC hook are in place.
  the_kernel_state.store(this, std::memory_order_release);
}

KernelState::~KernelState() {
  // Threads that still run are asked to end; their objects stay valid while
  // they unwind because each running thread holds its own reference.
  {
    std::lock_guard lock(threads_mutex_);
    for (XThread* thread : threads_) {
      thread->RequestTermination(0);
    }
  }
  StopWorkers();
  {
    std::unique_lock lock(KernelWaitMutex());
    // Bounded at 10 seconds so that a thread which does not end cannot block shutdown for good;
    // the teardown then goes on after logging.
    if (!KernelWaitCondition().wait_for(lock, std::chrono::seconds(10), [this] { return live_host_threads_ == 0; })) {
      lock.unlock();
      if (auto* logger = GetLoggerRaw(KernelCategory())) {
        logger->error("{} guest threads still run while the kernel shuts down", live_host_threads_);
      }
    }
  }
  {
    std::lock_guard lock(module_mutex_);
    executable_module_.reset();
    modules_.clear();
  }
  object_table_.Clear();
  // References are gathered under native_mutex_ and dropped after it is free, because a last
  // Release can run a destructor that unbinds the object and needs the same mutex.
  std::vector<XObject*> held;
  {
    std::lock_guard lock(native_mutex_);
    for (auto& [address, binding] : native_objects_) {
      if (binding.held) held.push_back(binding.object);
    }
    native_objects_.clear();
  }
  for (XObject* object : held) {
    object->Release();
  }
  content_manager_.reset();
  KernelState* self = this;
  // Clears the global pointer only if it still names this instance, so a newer kernel state stays
  // published.
  the_kernel_state.compare_exchange_strong(self, nullptr);
}

void KernelState::set_content_manager(std::unique_ptr<xam::ContentManager> content_manager) {
  content_manager_ = std::move(content_manager);
}

uint32_t KernelState::title_process() const {
  return process_info_block_ ? process_info_block_ + guest::process::kTitleProcess : 0;
}

uint32_t KernelState::system_process() const {
  return process_info_block_ ? process_info_block_ + guest::process::kSystemProcess : 0;
}

// Keeps the host value and the guest's title process record in step. The record holds one byte, so
// only the low eight bits reach the guest.
void KernelState::set_process_type(uint32_t process_type) {
  process_type_.store(process_type);
  if (memory_ && process_info_block_) {
    detail::StoreGuest8(memory_, title_process() + guest::process::kProcessTypeOffset,
                        static_cast<uint8_t>(process_type));
  }
}

// Hands out the lowest free slot, or kInvalidTlsSlot when all are taken. The slot is then zeroed
// in each registered thread, so the new owner starts from zero.
uint32_t KernelState::AllocateTLS(PPCContext*) {
  uint32_t slot = kInvalidTlsSlot;
  {
    std::lock_guard lock(tls_mutex_);
    for (uint32_t i = 0; i < kTlsSlotCount; ++i) {
      if (!tls_used_[i]) {
        tls_used_[i] = true;
        slot = i;
        break;
      }
    }
  }
  if (slot != kInvalidTlsSlot) {
    std::lock_guard lock(threads_mutex_);
    for (XThread* thread : threads_) {
      thread->SetTLSValue(slot, 0);
    }
  }
  return slot;
}

void KernelState::FreeTLS(PPCContext*, uint32_t slot) {
  if (slot >= kTlsSlotCount) {
    return;
  }
  {
    // The values are cleared before the slot is marked free. In the reverse order another thread
    // could be given the slot and store a value that this loop would then wipe.
    std::lock_guard lock(threads_mutex_);
    for (XThread* thread : threads_) {
      thread->SetTLSValue(slot, 0);
    }
  }
  std::lock_guard lock(tls_mutex_);
  tls_used_[slot] = false;
}

void KernelState::HostThreadStarted() {
  std::lock_guard lock(KernelWaitMutex());
  ++live_host_threads_;
}

// The count changes under the mutex that the destructor's wait uses, so the waiter cannot miss the
// drop to zero.
void KernelState::HostThreadEnded() {
  {
    std::lock_guard lock(KernelWaitMutex());
    --live_host_threads_;
  }
  KernelWaitCondition().notify_all();
}

// The list stores a plain pointer without a reference, so a thread must be unregistered before its
// object goes away. Registering twice has no effect.
void KernelState::RegisterThread(XThread* thread) {
  std::lock_guard lock(threads_mutex_);
  if (std::find(threads_.begin(), threads_.end(), thread) == threads_.end()) {
    threads_.push_back(thread);
  }
}

void KernelState::UnregisterThread(XThread* thread) {
  std::lock_guard lock(threads_mutex_);
  threads_.erase(std::remove(threads_.begin(), threads_.end(), thread), threads_.end());
}

object_ref<XThread> KernelState::GetThreadByID(uint32_t thread_id) {
  std::lock_guard lock(threads_mutex_);
  for (XThread* thread : threads_) {
    if (thread->thread_id() == thread_id) {
      return retain_object(thread);
    }
  }
  return {};
}

// A non-null result carries a reference that the caller must release. Null means that nothing is
// bound there or that the object is already on its way out.
XObject* KernelState::LookupNativeObject(uint32_t guest_address) {
  std::lock_guard lock(native_mutex_);
  auto it = native_objects_.find(guest_address);
  if (it == native_objects_.end()) {
    return nullptr;
  }
  // A binding without a held reference (a thread's block) can outlive its
  // object's last reference until the destructor unbinds it.
  if (!it->second.object->TryRetain()) {
    return nullptr;
  }
  return it->second.object;
}

void KernelState::BindNativeObject(uint32_t guest_address, XObject* object, bool hold_reference) {
  XObject* replaced = nullptr;
  // The new reference is taken before the old one is dropped, so binding the same object to the
  // same address again cannot destroy it in between.
  if (hold_reference) {
    object->Retain();
  }
  {
    std::lock_guard lock(native_mutex_);
    auto it = native_objects_.find(guest_address);
    if (it != native_objects_.end() && it->second.held) {
      replaced = it->second.object;
    }
    native_objects_[guest_address] = {object, hold_reference};
  }
  // Released outside native_mutex_, since the object's destructor may come back to unbind itself.
  if (replaced) {
    replaced->Release();
  }
}

void KernelState::UnbindNativeObject(uint32_t guest_address, XObject* object) {
  XObject* released = nullptr;
  {
    std::lock_guard lock(native_mutex_);
    auto it = native_objects_.find(guest_address);
    // The object is compared too, so a late unbind does not remove a newer object bound to the
    // same address.
    if (it != native_objects_.end() && it->second.object == object) {
      if (it->second.held) released = object;
      native_objects_.erase(it);
    }
  }
  if (released) {
    released->Release();
  }
}

// --- DPCs ----------------------------------------------------------------------

void KernelState::NotifyDpcQueued() {
  {
    std::lock_guard lock(dpc_mutex_);
    dpc_pending_ = true;
    // The worker is created by the first queued DPC, and not once shutdown has begun. If creation
    // fails, dpc_thread_ stays empty and the next DPC tries again.
    if (!dpc_thread_ && !dpc_stopping_) {
      auto* worker = new XHostThread(this, 0x10000, 0, [this] {
        DpcWorker();
        return 0;
      });
      worker->set_name("Kernel DPC");
      if (XSucceeded(worker->Create())) {
        dpc_thread_ = object_ref<XHostThread>(worker);
      } else {
        worker->Release();
      }
    }
  }
  dpc_condition_.notify_all();
}

// The outer loop waits for a signal and the inner one drains the list. Stopping is tested before
// the drain, so entries still queued at that point are not run.
void KernelState::DpcWorker() {
  for (;;) {
    {
      std::unique_lock lock(dpc_mutex_);
      dpc_condition_.wait(lock, [this] { return dpc_pending_ || dpc_stopping_; });
      if (dpc_stopping_) {
        return;
      }
      // Cleared before the drain: a DPC queued meanwhile sets it again and at worst causes one
      // empty pass. Clearing it afterwards could lose that signal.
      dpc_pending_ = false;
    }
    for (;;) {
      uint32_t entry = 0;
      uint32_t routine = 0, context = 0, argument1 = 0, argument2 = 0;
      {
        // The entry is unlinked and its fields are copied in one critical region, so the guest
        // routine can run without the lock. Other users of dpc_list_ need the same region.
        auto global_lock = thread::global_critical_region().Acquire();
        entry = dpc_list_.Shift();
        if (!entry) {
          break;
        }
        // The list stores the address of the link field inside the record, so its offset is
        // subtracted to get the record's start.
        const uint32_t dpc = entry - guest::dpc::kListEntry;
        routine = detail::LoadGuest32(memory_, dpc + guest::dpc::kRoutine);
        context = detail::LoadGuest32(memory_, dpc + guest::dpc::kContext);
        argument1 = detail::LoadGuest32(memory_, dpc + guest::dpc::kArgument1);
        argument2 = detail::LoadGuest32(memory_, dpc + guest::dpc::kArgument2);
      }
      if (routine) {
        CallGuestFunction(routine, {entry - guest::dpc::kListEntry, context, argument1, argument2});
      }
    }
  }
}

// --- Timers --------------------------------------------------------------------

void KernelState::ArmTimer(XTimer* timer) {
  {
    std::lock_guard lock(KernelWaitMutex());
    // A timer that is armed again is not listed twice; the wake-up below makes the worker read its
    // new deadline.
    if (std::find(armed_timers_.begin(), armed_timers_.end(), timer) == armed_timers_.end()) {
      armed_timers_.push_back(timer);
    }
    if (!timer_thread_.joinable() && !stopping_) {
      timer_thread_ = std::thread([this] { TimerWorker(); });
    }
  }
  // The worker may be sleeping towards a later time. If it waits for 500 ms and this timer is due
  // in 20 ms, it has to wake and choose again.
  KernelWaitCondition().notify_all();
}

// TimerWorker walks the list under the same mutex, so after this returns it no longer holds the
// pointer and the timer can be destroyed.
void KernelState::DisarmTimer(XTimer* timer) {
  std::lock_guard lock(KernelWaitMutex());
  armed_timers_.erase(std::remove(armed_timers_.begin(), armed_timers_.end(), timer), armed_timers_.end());
}

// Holds the mutex except while it waits. Each pass fires what is due, removes timers without a
// further deadline and sleeps until the earliest one left: with 30 ms and 80 ms pending it sleeps
// 30 ms.
void KernelState::TimerWorker() {
  thread::set_current_thread_name("Kernel Timers");
  std::unique_lock lock(KernelWaitMutex());
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    bool fired = false;
    for (auto it = armed_timers_.begin(); it != armed_timers_.end();) {
      XTimer* timer = *it;
      auto due = timer->NextDeadlineLocked();
      if (due && *due <= now) {
        timer->FireLocked(now);
        fired = true;
        // Asked again after firing: a timer that repeats reports its next time and stays listed,
        // while one without a deadline is erased below.
        due = timer->NextDeadlineLocked();
      }
      if (!due) {
        it = armed_timers_.erase(it);
        continue;
      }
      next = next ? std::min(*next, *due) : *due;
      ++it;
    }
    if (fired) {
      KernelWaitCondition().notify_all();
    }
    if (next) {
      KernelWaitCondition().wait_until(lock, *next);
    } else {
      KernelWaitCondition().wait(lock);
    }
  }
}

void KernelState::StopWorkers() {
  {
    std::lock_guard lock(KernelWaitMutex());
    // Set under the mutex, so the timer worker cannot test the flag, miss the change and then fall
    // asleep.
    stopping_ = true;
  }
  KernelWaitCondition().notify_all();
  if (timer_thread_.joinable()) {
    timer_thread_.join();
  }
  object_ref<XHostThread> dpc_thread;
  {
    std::lock_guard lock(dpc_mutex_);
    dpc_stopping_ = true;
    // Moved out so that the wait below runs without dpc_mutex_, which DpcWorker needs to see the
    // stop flag.
    dpc_thread = std::move(dpc_thread_);
  }
  dpc_condition_.notify_all();
  if (dpc_thread) {
    dpc_thread->Wait(0, 0, 0, nullptr);
  }
}

// --- Title termination -----------------------------------------------------------

void KernelState::RegisterTitleTerminateNotification(uint32_t routine, uint32_t priority) {
  std::lock_guard lock(notify_mutex_);
  terminate_notifications_.emplace_back(routine, priority);
}

void KernelState::RemoveTitleTerminateNotification(uint32_t routine) {
  std::lock_guard lock(notify_mutex_);
  // Removes each registration of the routine, whatever its priority.
  std::erase_if(terminate_notifications_, [routine](const auto& entry) { return entry.first == routine; });
}

// The first caller does the work. Later guest callers unwind at once and other callers just
// return. For a guest thread the method ends by throwing, so code after the call does not run.
void KernelState::TerminateTitle() {
  XThread* self = XThread::GetCurrentThread();
  if (terminating_.exchange(true)) {
    if (self && self->is_guest_thread()) {
      throw detail::ThreadExitUnwind{0};
    }
    return;
  }
  if (auto* logger = GetLoggerRaw(KernelCategory())) {
    logger->info("Terminating the title");
  }
  // Notifications first, highest priority first, while the title still runs.
  std::vector<std::pair<uint32_t, uint32_t>> notifications;
  {
    std::lock_guard lock(notify_mutex_);
    // Works on a copy, so a routine may add or remove notifications while the others run.
    notifications = terminate_notifications_;
  }
  // The sort is stable: priorities 1, 5, 5 run as the two fives in registration order, then the
  // one.
  std::stable_sort(notifications.begin(), notifications.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (!notifications.empty()) {
    // Captures the list by value, because the runner thread may outlive this call when the wait
    // below times out.
    auto run = [notifications] {
      for (const auto& [routine, priority] : notifications) {
        CallGuestFunction(routine, {});
      }
      return 0;
    };
    // Guest code needs a thread state; a host caller without one borrows a temporary thread.
    if (runtime::ThreadState::Get()) {
      run();
    } else {
      auto* runner = new XHostThread(this, 0x10000, 0, run);
      runner->set_name("Title Terminate Notifications");
      if (XSucceeded(runner->Create())) {
        // Negative means relative to now in 100 ns units: -5'000 ms times 10'000 is -50'000'000.
        const uint64_t timeout = static_cast<uint64_t>(-5'000LL * 10'000);  // 5 s
        runner->Wait(0, 0, 0, &timeout);
      }
      runner->Release();
    }
  }
  // Ask every guest thread to end; waits and delays wake and unwind.
  std::vector<object_ref<XThread>> guests;
  {
    std::lock_guard lock(threads_mutex_);
    for (XThread* thread : threads_) {
      // The calling thread is left out because it still has to finish this method; it unwinds at
      // the end.
      if (thread->is_guest_thread() && thread != self) {
        guests.push_back(retain_object(thread));
      }
    }
  }
  for (auto& thread : guests) {
    thread->RequestTermination(0);
  }
  {
    std::unique_lock lock(KernelWaitMutex());
    const bool all_ended = KernelWaitCondition().wait_for(lock, std::chrono::seconds(10), [&guests] {
      for (auto& thread : guests) {
        // A thread that is not running counts as ended, so it does not use up the 10 seconds.
        if (!thread->finished() && thread->running()) return false;
      }
      return true;
    });
    if (!all_ended) {
      lock.unlock();
      if (auto* logger = GetLoggerRaw(KernelCategory())) {
        logger->warn("Some guest threads did not reach a kernel call to end");
      }
    }
  }
  if (self && self->is_guest_thread()) {
    throw detail::ThreadExitUnwind{0};
  }
}

}  // namespace vantor::system

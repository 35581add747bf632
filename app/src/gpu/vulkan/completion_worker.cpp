/*
 * Follows submitted fences on one thread and publishes their sequences as they complete. Submit
 * queues a fence, Run waits for the oldest in short slices, then recycles it, stores its sequence
 * and wakes WaitFor callers and NotifyAt events. A missed deadline or a failed wait goes through
 * Fail, which reports once and releases the waiting events. mutex_ guards the queues and counters,
 * while the completed sequence is atomic and can be read without it. Sequences must be submitted
 * in rising order, since completing one counts as completing all before it.
 */
#include "gpu/vulkan/completion_worker.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <limits>
#include <system_error>

#include "gpu/host/failure_channel.h"
#include "vantor/thread.h"

namespace gpu::vulkan {
namespace {

// Short slices let the thread notice a stop request or a passed deadline while the GPU is still
// busy.
constexpr std::int64_t kSliceNs = 20'000'000;  // one fence wait
constexpr std::int64_t kMaxWaitMs = 86'400'000;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetAll(const std::vector<std::shared_ptr<vantor::thread::Event>>& events) {
  for (const auto& event : events) {
    if (event) event->Set();
  }
}

}  // namespace

CompletionWorker::CompletionWorker(VkDevice device, std::shared_ptr<FailureChannel> failures, std::int64_t deadline_ms)
    : device_(device), failures_(std::move(failures)), deadline_ms_(deadline_ms) {}

CompletionWorker::~CompletionWorker() {
  Stop();
  if (thread_.joinable()) std::terminate();
  for (VkFence fence : free_fences_) vkDestroyFence(device_, fence, nullptr);
}

// Clearing the flag allows a new start after Stop; starting while a thread is still attached
// terminates the process.
void CompletionWorker::Start() {
  if (thread_.joinable()) std::terminate();
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = false;
  }
  thread_ = std::thread([this] {
    vantor::thread::set_current_thread_name("Native Vulkan Completion");
    Run();
  });
}

// Does not drain the queue: Run leaves at its next check even with fences pending. The flag is set
// under the mutex so the thread cannot miss it between testing and sleeping.
void CompletionWorker::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  work_ready_.notify_all();
  if (!thread_.joinable()) return;
  // A thread cannot join itself, so a call from the worker's own thread throws.
  if (thread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  thread_.join();
}

bool CompletionWorker::AcquireFence(VkFence& fence, VkResult& result) {
  {
    std::lock_guard lock(mutex_);
    if (!free_fences_.empty()) {
      fence = free_fences_.back();
      free_fences_.pop_back();
      result = VK_SUCCESS;
      return true;
    }
  }
  VkFenceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  fence = VK_NULL_HANDLE;
  result = vkCreateFence(device_, &info, nullptr, &fence);
  if (result != VK_SUCCESS) return false;
  std::lock_guard lock(mutex_);
  ++fences_created_;
  return true;
}

void CompletionWorker::ReleaseFence(VkFence fence) {
  std::lock_guard lock(mutex_);
  free_fences_.push_back(fence);
}

// The fence must already have been submitted, since the deadline is measured from here at the
// earliest.
void CompletionWorker::Submit(std::uint64_t sequence, VkFence fence) {
  const std::int64_t now = NowNs();
  {
    std::lock_guard lock(mutex_);
    pending_.push_back({sequence, fence, now});
    ++submitted_;
  }
  work_ready_.notify_one();
}

bool CompletionWorker::NotifyAt(std::uint64_t sequence, std::shared_ptr<vantor::thread::Event> event) {
  std::unique_lock lock(mutex_);
  // Run stores the completed sequence under this same mutex, so no completion can slip in between
  // this test and adding the waiter.
  if (CompletedSequence() >= sequence || failed_) {
    ++events_set_;
    lock.unlock();
    if (event) event->Set();
    return true;
  }
  waiters_.emplace_back(sequence, std::move(event));
  return true;
}

bool CompletionWorker::WaitFor(std::uint64_t sequence, std::int64_t timeout_ms) {
  if (CompletedSequence() >= sequence) return true;
  const std::int64_t now = NowNs();
  std::int64_t deadline = now;
  if (timeout_ms > 0) {
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    // Guards the conversion to nanoseconds against overflow; a huge timeout becomes the latest
    // possible time.
    deadline = timeout_ms > (limit - now) / 1'000'000 ? limit : now + timeout_ms * 1'000'000;
  }
  std::unique_lock lock(mutex_);
  while (CompletedSequence() < sequence) {
    const std::int64_t remaining_ns = deadline - NowNs();
    if (remaining_ns <= 0) break;
    // Rounded up, so 1,500,000 ns waits 2 ms and a remainder below 1 ms does not turn into a busy
    // loop of zero waits.
    const std::int64_t wait_ms = std::min(kMaxWaitMs, (remaining_ns + 999'999) / 1'000'000);
    progress_.wait_for(lock, std::chrono::milliseconds(wait_ms));
  }
  return CompletedSequence() >= sequence;
}

std::string CompletionWorker::Stats() {
  std::lock_guard lock(mutex_);
  return fmt::format(
      R"("fences_created":{},"fences_free":{},"submitted":{},"completed":{},"completed_sequence":{},"pending":{},)"
      R"("slice_timeouts":{},"early_timeouts":{},"error_results":{},"events_set":{},"max_wait_ms":{:.3f},"failed":{})",
      fences_created_, free_fences_.size(), submitted_, completed_, CompletedSequence(), pending_.size(),
      slice_timeouts_, early_timeouts_, error_results_, events_set_, max_wait_ms_, failed_ ? "true" : "false");
}

void CompletionWorker::Run() {
  std::int64_t previous_ns = NowNs();
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stop_requested_ || !pending_.empty(); });
    if (stop_requested_) return;
    // Copied because Submit may change the queue while the lock is released; only this thread
    // removes entries, so the head stays the same.
    const Pending head = pending_.front();
    lock.unlock();
    const std::int64_t start_ns = NowNs();
    const VkResult result = vkWaitForFences(device_, 1, &head.fence, VK_TRUE, kSliceNs);
    const std::int64_t end_ns = NowNs();
    lock.lock();
    // Measured from the moment this submission became the head.
    const std::int64_t waited_ns = end_ns - std::max(head.submit_ns, previous_ns);
    if (result == VK_SUCCESS) {
      // A fence must be unsignalled before reuse; one that cannot be reset is destroyed instead of
      // pooled.
      if (vkResetFences(device_, 1, &head.fence) != VK_SUCCESS) {
        vkDestroyFence(device_, head.fence, nullptr);
      } else {
        free_fences_.push_back(head.fence);
      }
      pending_.pop_front();
      // The release store pairs with the acquire load in CompletedSequence.
      completed_sequence_.store(head.sequence, std::memory_order_release);
      ++completed_;
      max_wait_ms_ = std::max(max_wait_ms_, static_cast<double>(waited_ns) / 1'000'000.0);
      std::vector<std::shared_ptr<vantor::thread::Event>> done;
      std::vector<Waiter> keep;
      for (Waiter& waiter : waiters_) {
        if (waiter.first <= head.sequence) {
          done.push_back(std::move(waiter.second));
        } else {
          keep.push_back(std::move(waiter));
        }
      }
      waiters_ = std::move(keep);
      events_set_ += done.size();
      // Events are set without the lock, so a woken thread can call the worker at once.
      lock.unlock();
      progress_.notify_all();
      SetAll(done);
      lock.lock();
      previous_ns = end_ns;
      continue;
    }
    if (result == VK_TIMEOUT) {
      ++slice_timeouts_;
      // After a failure the head stays queued and is still polled, but failed_ keeps a second
      // report from being made.
      if (!failed_ && waited_ns > deadline_ms_ * 1'000'000) {
        Fail(lock, head, "native-vulkan-completion-deadline", result, static_cast<double>(waited_ns) / 1'000'000.0);
        lock.lock();
        continue;
      }
      // Sleeps off the rest of a slice when the driver times out early: a return after 5 ms leaves
      // 15 ms, which prevents spinning.
      const std::int64_t rest_ns = start_ns - end_ns + kSliceNs;
      if (rest_ns > 0) {
        ++early_timeouts_;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::nanoseconds(rest_ns));
        lock.lock();
      }
      continue;
    }
    ++error_results_;
    // Both branches leave the lock released for the sleep, which keeps a wait that fails at once
    // from spinning.
    if (failed_) {
      lock.unlock();
    } else {
      Fail(lock, head, "native-vulkan-completion-result", result, static_cast<double>(waited_ns) / 1'000'000.0);
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(kSliceNs));
    lock.lock();
  }
}

void CompletionWorker::Fail(std::unique_lock<std::mutex>& lock, const Pending& head, const char* reason,
                            VkResult result, double pending_ms) {
  failed_ = true;
  std::vector<std::shared_ptr<vantor::thread::Event>> events;
  for (Waiter& waiter : waiters_) events.push_back(std::move(waiter.second));
  waiters_.clear();
  events_set_ += events.size();
  FailureRecord record;
  record.sequence = head.sequence;
  record.source = "vulkan-completion";
  record.evidence = fmt::format(
      R"({{"native":{{"api":"vulkan","call":"vkWaitForFences","result":{}}},"reason":"{}","sequence":{},)"
      R"("completed_sequence":{},"pending_ms":{:.3f},"deadline_ms":{}}})",
      static_cast<int>(result), reason, head.sequence, CompletedSequence(), pending_ms, deadline_ms_);
  // Released before calling out: SubmitList takes this mutex through Submit while holding the
  // failure channel's lock, so the reverse order here could deadlock.
  lock.unlock();
  if (failures_) failures_->Fail(std::move(record));
  SetAll(events);
}

}  // namespace gpu::vulkan

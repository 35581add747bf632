#pragma once
// The only waiter on the Vulkan backend's submission fences: its thread
// "Native Vulkan Completion" waits for them in order, publishes the highest
// completed sequence, wakes sequence waiters, sets the frame-end events of a
// sequence, and turns a submission that misses its deadline (or a failing
// fence wait) into one latched renderer failure.

#include <volk.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantor::thread {
class Event;
}

namespace gpu {
class FailureChannel;
}

namespace gpu::vulkan {

// How long one submission may stay unfinished before it is a failure: a GPU
// that takes longer has hung. A CPU device (a software rasteriser) shares the
// processor with everything else the machine runs, and a busy machine slows
// it down without anything having hung: it is given a minute.
inline constexpr std::int64_t kSubmissionDeadlineMs = 5000;
inline constexpr std::int64_t kCpuDeviceSubmissionDeadlineMs = 60000;
inline constexpr std::int64_t SubmissionDeadlineMs(bool cpu_device) {
  return cpu_device ? kCpuDeviceSubmissionDeadlineMs : kSubmissionDeadlineMs;
}

class CompletionWorker {
 public:
  CompletionWorker(VkDevice device, std::shared_ptr<FailureChannel> failures,
                   std::int64_t deadline_ms = kSubmissionDeadlineMs);
  ~CompletionWorker();
  CompletionWorker(const CompletionWorker&) = delete;
  CompletionWorker& operator=(const CompletionWorker&) = delete;

  // Starts the thread; throws std::system_error when it cannot be created.
  void Start();
  // Stops and joins the thread (nothing without one); the counters stay.
  void Stop();

  // A free fence, or a new unsignalled one; false with the Vulkan result when
  // creation fails.
  bool AcquireFence(VkFence& fence, VkResult& result);
  // Gives back a fence that was not submitted.
  void ReleaseFence(VkFence fence);
  // Queues a submitted fence under its sequence.
  void Submit(std::uint64_t sequence, VkFence fence);
  // Sets the event when the sequence has completed (or the worker has failed),
  // at once or later from the thread. Always true.
  bool NotifyAt(std::uint64_t sequence, std::shared_ptr<vantor::thread::Event> event);
  // Waits up to timeout_ms for the sequence; whether it has completed.
  bool WaitFor(std::uint64_t sequence, std::int64_t timeout_ms);
  // The same for as long as a submission may take (the worker fails the
  // submission and wakes every waiter at that deadline).
  bool AwaitSequence(std::uint64_t sequence) { return WaitFor(sequence, deadline_ms_); }
  std::uint64_t CompletedSequence() const { return completed_sequence_.load(std::memory_order_acquire); }
  std::int64_t deadline_ms() const { return deadline_ms_; }
  // The statistics members without braces.
  std::string Stats();

 private:
  struct Pending {
    std::uint64_t sequence = 0;
    VkFence fence = VK_NULL_HANDLE;
    std::int64_t submit_ns = 0;
  };
  using Waiter = std::pair<std::uint64_t, std::shared_ptr<vantor::thread::Event>>;

  void Run();
  // Entered with the lock held; returns with it released.
  void Fail(std::unique_lock<std::mutex>& lock, const Pending& head, const char* reason, VkResult result,
            double pending_ms);

  VkDevice device_;
  std::shared_ptr<FailureChannel> failures_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable progress_;
  std::deque<Pending> pending_;
  std::vector<VkFence> free_fences_;
  std::vector<Waiter> waiters_;
  std::atomic<std::uint64_t> completed_sequence_{0};
  bool stop_requested_ = false;
  bool failed_ = false;
  std::thread thread_;
  const std::int64_t deadline_ms_;
  std::uint64_t fences_created_ = 0;
  std::uint64_t submitted_ = 0;
  std::uint64_t completed_ = 0;
  std::uint64_t slice_timeouts_ = 0;
  std::uint64_t early_timeouts_ = 0;
  std::uint64_t error_results_ = 0;
  std::uint64_t events_set_ = 0;
  double max_wait_ms_ = 0.0;
};

}  // namespace gpu::vulkan

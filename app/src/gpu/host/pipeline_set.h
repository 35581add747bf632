#pragma once
// The cache of graphics pipeline objects of one backend device, by pipeline
// key. The set never creates a pipeline by itself: the backend installs a
// factory, which the set calls on the caller's thread (Create) or on its own
// "Native Pipeline Async" workers (Post). A created pipeline is handed to the
// draw path once ("adopted"); from then on the backend keeps it and the set
// only remembers that the key was taken.
//
// Calling order: Configure once the backend's draw layer exists, then any mix
// of Acquire, NoteCreated, Post and Create; BeginFrame at every frame close;
// StopThreads then Clear when the device is released. Acquire, NoteCreated and
// BeginFrame run on the engine owner thread; Post there and on guest threads
// (world prefetch); Create on the compiler-pool threads; Stats anywhere.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/host/pipeline_desc.h"

namespace vantor::thread {
class Thread;
}

namespace gpu {

// What a factory answers: success, a static reason ("" on success, such as
// "native-draw-pipeline") and the graphics API's result code.
struct NativeResult {
  std::uint8_t success = 0;
  const char* reason = "";
  std::int64_t code = 0;
};

// A pipeline object whose type only the backend knows.
using PipelineObject = std::shared_ptr<void>;
using PipelineFactory = std::function<NativeResult(const PipelineDesc& description, PipelineObject& pipeline)>;

// The result of an acquire.
struct PipelineAcquire {
  PipelineObject pipeline;       // empty when none
  const char* origin = nullptr;  // "precompiled", "async", "waited", or none
  std::uint8_t skip = 0;         // the caller must not draw
  std::uint8_t post = 0;         // the caller must post a job for this key
  std::uint8_t stolen = 0;       // a queued job was taken over
  std::uint8_t warm = 0;         // the shader pair has been created before
  std::uint64_t wait_us = 0;
};

class PipelineSet {
 public:
  enum EntryState : std::uint32_t { kPending = 0, kReady = 1, kFailed = 2, kTaken = 3 };

  struct Entry {
    std::uint32_t state = kPending;
    PipelineObject pipeline;
    std::uint8_t async = 0;   // created, or being created, by a worker
    std::uint8_t queued = 0;  // a job for it still waits in the queue
  };

  struct Job {
    std::uint64_t key = 0;
    PipelineDesc description;
  };

  // hardware_threads: the count the worker number is computed from; 0 asks the machine.
  explicit PipelineSet(std::uint32_t hardware_threads = 0);
  ~PipelineSet();
  PipelineSet(const PipelineSet&) = delete;
  PipelineSet& operator=(const PipelineSet&) = delete;

  // Replaces any earlier factory.
  void Configure(PipelineFactory factory);
  // Creates the pipeline on the calling thread unless the key is known
  // (present set, success without a factory call).
  NativeResult Create(std::uint64_t key, const PipelineDesc& description, bool& present);
  // Queues a creation for the workers; true when a job was queued.
  bool Post(std::uint64_t key, PipelineDesc description, bool only_if_new, bool low_priority);
  // mode 2 never waits; modes 0 and 1 steal, wait or leave the creation to the caller.
  PipelineAcquire Acquire(std::uint64_t key, std::uint64_t pair_key, std::uint8_t mode);
  // After the caller created an acquired key itself: "warm" or "created".
  const char* NoteCreated(const PipelineAcquire& result, std::uint64_t pair_key, std::uint32_t create_us);
  void BeginFrame();
  void StopThreads();
  void Clear();
  // The twelve counters as JSON members without braces.
  std::string Stats() const;

  // Observations and seams for tests.
  std::size_t WorkerCount();
  std::size_t QueuedJobs();
  bool WarmSync();
  void SetWarmTimesForTest(std::uint64_t frame_us, std::uint64_t average_us);

 private:
  void StartThreadsLocked(bool low_priority);
  void WorkerLoop(std::int32_t base_priority);
  void Complete(std::uint64_t key, std::uint64_t pair_key, bool success, PipelineObject pipeline);
  NativeResult CallFactory(const PipelineDesc& description, PipelineObject& pipeline);

  const std::uint32_t hardware_threads_;
  PipelineFactory factory_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::deque<Job> queue_;
  std::vector<std::unique_ptr<vantor::thread::Thread>> workers_;
  bool stopping_ = false;
  std::unordered_set<std::uint64_t> warm_pairs_;
  std::uint64_t frame_warm_us_ = 0;
  std::uint64_t average_warm_us_ = 2500;
  bool warm_sync_;

  std::atomic<std::uint64_t> precompiled_{0}, async_created_{0}, adopted_{0}, waited_{0}, wait_us_{0},
      wait_us_max_{0}, stolen_{0}, created_{0}, warm_{0}, warm_slow_{0}, posted_{0}, skipped_draws_{0};
};

// VANTOR_NATIVE_PSO_WARM_SYNC: false only when exactly "0"; read once.
bool WarmSyncRequested();
// The worker (and compiler-pool) thread count: 1 up to 5 hardware threads,
// then (n - 2) / 2.
std::uint32_t PipelineThreadCount();
std::uint32_t PipelineThreadCountFor(std::uint32_t hardware_threads);

// A runtime thread with a 4 MiB stack running the function; empty on failure.
std::unique_ptr<vantor::thread::Thread> CreateWorkerThread(std::function<void()> function);
// Returns when the thread has ended.
void JoinWorkerThread(vantor::thread::Thread& thread);

// Published for the interface's shader-activity indicator: factory calls in
// flight, and the steady-clock milliseconds of the last finished creation.
std::uint32_t PipelineCreationsInFlight();
std::uint64_t LastPipelineCreationMs();

}  // namespace gpu

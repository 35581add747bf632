/*
 * Keeps one entry per pipeline key and hands a finished pipeline to the first draw that asks for
 * it. Create builds on the calling thread and Post queues work for the set's own threads; both end
 * in Complete, which stores the outcome and wakes waiting draws. Acquire tells the draw to use a
 * pipeline, make it itself, post it or skip, and NoteCreated reports back what the draw made. One
 * mutex guards the entries, the queue and the warm shader pairs, and it is released while the
 * factory runs. StopThreads comes before Clear, which opens the set for posting again.
 */
#include "gpu/host/pipeline_set.h"

#include "gpu/host/pipeline_progress.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "gpu/host/measurement.h"
#include "gpu/host/pipeline_keys.h"
#include "gpu/host/title_loading.h"
#include "platform/environment.h"
#include "platform/threads.h"
#include "vantor/thread.h"

namespace gpu {
namespace {

constexpr std::uint64_t kWarmFrameBudgetUs = 3000;
// Compared inclusively: a warm creation of 8000 microseconds still passes, one of 8001 counts as
// slow.
constexpr std::uint32_t kWarmSlowUs = 8001;
constexpr std::size_t kWorkerStack = 4u << 20;

std::atomic<std::uint32_t> in_flight{0};
std::atomic<std::uint64_t> last_creation_ms{0};

std::uint64_t SteadyMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

bool Diagnostics() {
  static const bool on = DiagnosticsRequested();
  return on;
}

void Count(int counter) {
  if (Diagnostics()) AddCounter(counter, 1);
}

// A failed exchange reloads current, so the loop ends once the stored peak is at least value,
// whichever thread stored it.
void RaiseAtomic(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  std::uint64_t current = peak.load();
  while (current < value && !peak.compare_exchange_weak(current, value)) {
  }
}

std::uint32_t HardwareThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1u : n;
}

// Keeps the in-flight count and the last-creation time right also when the
// factory throws.
class InFlight {
 public:
  InFlight() { in_flight.fetch_add(1); }
  ~InFlight() {
    last_creation_ms.store(SteadyMs());
    in_flight.fetch_sub(1);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

}  // namespace

bool WarmSyncRequested() {
  static const bool requested = [] {
    const auto value = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_PSO_WARM_SYNC");
    return !(value && *value == "0");
  }();
  return requested;
}

// Half of the threads left after two are set aside, and at least one: 8 gives 3, 16 gives 7, 3
// gives 1. The test for n >= 3 also keeps the unsigned n - 2 from wrapping.
std::uint32_t PipelineThreadCountFor(std::uint32_t n) {
  const std::uint32_t extra = n >= 3 ? (n - 2) / 2 : 0;
  return extra > 1 ? extra : 1;
}

std::uint32_t PipelineThreadCount() { return PipelineThreadCountFor(HardwareThreads()); }

std::unique_ptr<vantor::thread::Thread> CreateWorkerThread(std::function<void()> function) {
  vantor::thread::Thread::CreationParameters params;
  params.stack_size = kWorkerStack;
  return vantor::thread::Thread::Create(params, std::move(function));
}

void JoinWorkerThread(vantor::thread::Thread& thread) { vantor::thread::Wait(&thread, false); }

std::uint32_t PipelineCreationsInFlight() { return in_flight.load(); }
std::uint64_t LastPipelineCreationMs() { return last_creation_ms.load(); }

PipelineSet::PipelineSet(std::uint32_t hardware_threads)
    : hardware_threads_(hardware_threads != 0 ? hardware_threads : HardwareThreads()),
      warm_sync_(WarmSyncRequested()) {}

PipelineSet::~PipelineSet() { StopThreads(); }

void PipelineSet::Configure(PipelineFactory factory) {
  std::lock_guard lock(mutex_);
  factory_ = std::move(factory);
}

// Copies the factory under the lock and calls it without, so a slow creation does not hold up
// draws. A Configure during the call affects only later ones.
NativeResult PipelineSet::CallFactory(const PipelineDesc& description, PipelineObject& pipeline) {
  PipelineFactory factory;
  {
    std::lock_guard lock(mutex_);
    factory = factory_;
  }
  InFlight scope;
  if (!factory) return {0, "pipeline-factory-missing", 0};
  return factory(description, pipeline);
}

NativeResult PipelineSet::Create(std::uint64_t key, const PipelineDesc& description, bool& present) {
  present = false;
  {
    std::lock_guard lock(mutex_);
    // Inserting the entry claims the key. present only means that the key is known: its pipeline
    // may still be in the making, have failed or already be taken.
    if (!entries_.try_emplace(key).second) {
      present = true;
      return {1, "", 0};
    }
  }
  PipelineObject pipeline;
  NativeResult result{0, "pipeline-factory-threw", 0};
  try {
    result = CallFactory(description, pipeline);
  } catch (...) {
    // A waiter ends only through Complete: the entry becomes failed.
    Complete(key, HashShaderPair(description), false, nullptr);
    throw;
  }
  Complete(key, HashShaderPair(description), result.success != 0, std::move(pipeline));
  if (result.success) precompiled_.fetch_add(1);
  return result;
}

// With only_if_new false, an entry that Acquire has just made is queued; with true, a key already
// known is left alone and the answer is false.
bool PipelineSet::Post(std::uint64_t key, PipelineDesc description, bool only_if_new, bool low_priority) {
  {
    std::lock_guard lock(mutex_);
    const auto [it, inserted] = entries_.try_emplace(key);
    if (only_if_new && !inserted) return false;
    // No worker will serve this job any more, so a new entry is removed again and an existing one
    // is marked failed instead of staying pending.
    if (stopping_) {
      if (inserted) {
        entries_.erase(it);
      } else {
        it->second.state = kFailed;
      }
      return false;
    }
    it->second.async = 1;
    it->second.queued = 1;
    queue_.push_back(Job{key, std::move(description)});
    // Workers start with the first job, and that job's low_priority sets the base priority for all
    // of them; later posts do not change it.
    if (workers_.empty()) StartThreadsLocked(low_priority);
  }
  work_.notify_one();
  posted_.fetch_add(1);
  return true;
}

// Called with mutex_ held; the new workers block on it until Post lets go. A thread that cannot be
// created is left out, so there may be fewer than wanted.
void PipelineSet::StartThreadsLocked(bool low_priority) {
  const std::uint32_t wanted = PipelineThreadCountFor(hardware_threads_);
  const std::int32_t priority = low_priority ? 0 : 1;
  for (std::uint32_t i = 0; i < wanted; ++i) {
    auto thread = CreateWorkerThread([this, priority] { WorkerLoop(priority); });
    if (thread) workers_.push_back(std::move(thread));
  }
}

void PipelineSet::WorkerLoop(std::int32_t base_priority) {
  vantor::thread::set_current_thread_name("Native Pipeline Async");
  quenmark::platform::SetCurrentThreadPriority(base_priority);
  std::int32_t current = base_priority;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over waiting jobs; StopThreads marks those as failed.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      // Cleared under the same lock that takes the job out, so Acquire sees it either still queued
      // and can steal it, or running and must wait.
      if (auto it = entries_.find(job.key); it != entries_.end()) it->second.queued = 0;
    }
    // Raises the priority while the title loads and drops it afterwards. It is checked once per
    // job, so a running creation keeps the priority it began with.
    const std::int32_t wanted = host::TitleLoading() ? 2 : base_priority;
    if (wanted != current) {
      quenmark::platform::SetCurrentThreadPriority(wanted);
      current = wanted;
    }
    PipelineObject pipeline;
    NativeResult result{0, "pipeline-factory-threw", 0};
    PipelineProgress::Instance().CreationStarted();
    try {
      result = CallFactory(job.description, pipeline);
    } catch (...) {
      // An exception leaving the thread function would end the process. It becomes a failed
      // result, and Complete below still releases any waiting draw.
      result = {0, "pipeline-factory-threw", 0};
      pipeline.reset();
    }
    PipelineProgress::Instance().CreationEnded();
    Complete(job.key, HashShaderPair(job.description), result.success != 0, std::move(pipeline));
    if (result.success) async_created_.fetch_add(1);
  }
}

// The shader pair becomes warm only on success. All waiters are woken because draws waiting for
// different keys share one condition variable.
void PipelineSet::Complete(std::uint64_t key, std::uint64_t pair_key, bool success, PipelineObject pipeline) {
  {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[key];
    entry.state = success ? kReady : kFailed;
    entry.pipeline = std::move(pipeline);
    if (success) warm_pairs_.insert(pair_key);
  }
  done_.notify_all();
}

// Mode 2 does not wait: a pipeline still in the making means a skipped draw. The other modes take
// back a queued job, wait for a running one, or return without a pipeline so that the caller
// creates it. A pipeline is moved out once; later calls for its key find it taken and get none.
PipelineAcquire PipelineSet::Acquire(std::uint64_t key, std::uint64_t pair_key, std::uint8_t mode) {
  PipelineAcquire result;
  std::unique_lock lock(mutex_);
  const auto [it, inserted] = entries_.try_emplace(key);
  Entry& entry = it->second;
  if (mode == 2) {
    if (inserted) {
      // The first warm creation of a frame is let through, later ones only if the average still
      // fits: 2000 used plus an average of 900 passes, plus 1100 does not.
      const bool budget = frame_warm_us_ == 0 || frame_warm_us_ + average_warm_us_ <= kWarmFrameBudgetUs;
      if (warm_sync_ && warm_pairs_.count(pair_key) != 0 && budget) {
        entry.state = kTaken;
        result.warm = 1;
        return result;
      }
      // Runs on into the switch, where the fresh entry is still pending: the caller is told both
      // to post the job and to skip this draw.
      entry.async = 1;
      result.post = 1;
      Count(kCounterPipelinesAsync);
    }
    switch (entry.state) {
      case kPending:
        result.skip = 1;
        skipped_draws_.fetch_add(1);
        Count(kCounterPipelineSkippedDraws);
        break;
      case kReady:
        result.pipeline = std::move(entry.pipeline);
        result.origin = entry.async ? "async" : "precompiled";
        adopted_.fetch_add(1);
        Count(kCounterPipelinesAdopted);
        entry.state = kTaken;
        break;
      // Failed or already taken: without a pipeline, a skip or a post, the creation is left to the
      // caller.
      default:
        entry.state = kTaken;
        break;
    }
    return result;
  }

  if (mode == 1 && warm_pairs_.count(pair_key) != 0) result.warm = 1;
  if (inserted) {
    entry.state = kTaken;
    return result;
  }
  // No worker has begun this job, so the draw takes it out of the queue and creates the pipeline
  // itself instead of waiting behind other jobs.
  if (entry.queued) {
    for (auto job = queue_.begin(); job != queue_.end(); ++job) {
      if (job->key == key) {
        queue_.erase(job);
        break;
      }
    }
    entry.queued = 0;
    entry.state = kTaken;
    result.stolen = 1;
    stolen_.fetch_add(1);
    return result;
  }
  result.origin = entry.async ? "async" : "precompiled";
  bool waited = false;
  if (entry.state == kPending) {
    result.origin = "waited";
    const auto begin = std::chrono::steady_clock::now();
    // The entry reference stays valid: only Clear erases, and it never runs
    // beside a draw.
    done_.wait(lock, [&entry] { return entry.state != kPending; });
    result.wait_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count());
    waited = true;
    waited_.fetch_add(1);
    wait_us_.fetch_add(result.wait_us);
    RaiseAtomic(wait_us_max_, result.wait_us);
    if (Diagnostics()) {
      RaiseCounter(kCounterPipelineWaitUsMax, result.wait_us);
      AddCounter(kCounterPipelinesWaited, 1);
    }
  }
  if (entry.state == kReady) {
    result.pipeline = std::move(entry.pipeline);
    adopted_.fetch_add(1);
    // A waited pipeline already went into the waited counter, while adopted_ counts both kinds.
    if (!waited) Count(kCounterPipelinesAdopted);
  } else {
    result.origin = nullptr;
  }
  entry.state = kTaken;
  return result;
}

// Called for a pipeline the draw created itself. The pair becomes warm either way, but only a warm
// creation counts against the frame's time.
const char* PipelineSet::NoteCreated(const PipelineAcquire& result, std::uint64_t pair_key, std::uint32_t create_us) {
  last_creation_ms.store(SteadyMs());
  {
    std::lock_guard lock(mutex_);
    warm_pairs_.insert(pair_key);
  }
  if (!result.warm) {
    created_.fetch_add(1);
    Count(kCounterPipelinesCreated);
    return "created";
  }
  frame_warm_us_ += create_us;
  // The old average weighs three quarters: 1000 followed by a creation of 2000 gives 1250.
  average_warm_us_ = (3 * average_warm_us_ + create_us) / 4;
  warm_.fetch_add(1);
  Count(kCounterPipelinesWarm);
  // A single slow creation turns the synchronous warm path off, so later new keys in mode 2 are
  // posted instead.
  if (create_us >= kWarmSlowUs) {
    warm_sync_ = false;
    warm_slow_.fetch_add(1);
    Count(kCounterPipelinesWarmSlow);
  }
  return "warm";
}

// Needed once per frame; without it the used time would keep growing and shut out warm creations.
void PipelineSet::BeginFrame() { frame_warm_us_ = 0; }

// The threads are moved out and joined after the lock is released, since a worker needs mutex_ to
// see stopping_ and joining under it would deadlock. A creation already running is finished first.
void PipelineSet::StopThreads() {
  std::vector<std::unique_ptr<vantor::thread::Thread>> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const Job& job : queue_) {
      if (auto it = entries_.find(job.key); it != entries_.end()) {
        it->second.state = kFailed;
        it->second.queued = 0;
      }
    }
    queue_.clear();
    workers = std::move(workers_);
    workers_.clear();
  }
  work_.notify_all();
  done_.notify_all();
  for (auto& worker : workers) JoinWorkerThread(*worker);
}

void PipelineSet::Clear() {
  // Declared outside the locked scope, so the old pipelines are destroyed only after the mutex is
  // free.
  std::unordered_map<std::uint64_t, Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
    warm_pairs_.clear();
    frame_warm_us_ = 0;
    stopping_ = false;
  }
}

std::string PipelineSet::Stats() const {
  return fmt::format(
      R"("precompiled":{},"async_created":{},"adopted":{},"waited":{},"wait_us":{},"wait_us_max":{},"stolen":{},"created":{},"warm":{},"warm_slow":{},"posted":{},"skipped_draws":{})",
      precompiled_.load(), async_created_.load(), adopted_.load(), waited_.load(), wait_us_.load(),
      wait_us_max_.load(), stolen_.load(), created_.load(), warm_.load(), warm_slow_.load(), posted_.load(),
      skipped_draws_.load());
}

std::size_t PipelineSet::WorkerCount() {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

std::size_t PipelineSet::QueuedJobs() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool PipelineSet::WarmSync() { return warm_sync_; }

void PipelineSet::SetWarmTimesForTest(std::uint64_t frame_us, std::uint64_t average_us) {
  frame_warm_us_ = frame_us;
  average_warm_us_ = average_us;
}

}  // namespace gpu

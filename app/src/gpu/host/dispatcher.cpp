/*
 * Moves engine work from the calling threads to the one thread that owns the engine. Draws gather
 * in an open batch, and a full batch, a posted operation, a blocking run or the close pushes that
 * batch into the owner queue ahead of itself, so draws keep their place. With deferred
 * translation, draws, posts, runs and plain work first pass through a bounded stage emptied by a
 * translation thread, which then makes the same calls again and takes the direct route. Posted
 * work answers nobody: its first failure is latched, later posts are refused, and a drain reports
 * it. Locks nest as lifecycle, batch, state, spare. Shutdown stops translation and the pool before
 * it has the owner release the engine.
 */
#include "gpu/host/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/backend/lifecycle.h"
#include "gpu/host/draw_request.h"
#include "gpu/host/engine.h"
#include "gpu/host/failure_channel.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/measurement.h"
#include "gpu/host/outside.h"
#include "gpu/host/pipeline_set.h"
#include "gpu/host/title_loading.h"
#include "platform/threads.h"
#include "vantor/thread.h"

namespace gpu {
namespace {

// A flushed batch counts as one pending operation, so the limit of 512 can stand for up to 512 *
// 32 = 16384 draws.
constexpr std::uint64_t kMaxPending = 512;
constexpr std::size_t kBatchSize = 32;
constexpr std::size_t kStageBound = 8192;
constexpr std::size_t kConsumeBatch = 32;
constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kSpareBatches = 4;
// The resource key of the title's first world: the pool's spare threads also
// work while it is the last one loaded.
constexpr std::uint32_t kPoolLoadingWorld = 0x002C8924u;

// The reasons are complete JSON objects because reports are pasted unquoted into larger JSON
// texts.
constexpr const char* kDispatcherClosed = R"({"reason":"dispatcher-closed"})";
constexpr const char* kDuplicateOrClosed = R"({"reason":"dispatcher-duplicate-or-closed"})";
constexpr const char* kEngineMissing = R"({"reason":"engine-missing"})";
constexpr const char* kFrontendClosed = R"({"reason":"frontend-dispatcher-closed"})";
constexpr const char* kFrontendOwnerMissing = R"({"reason":"frontend-owner-missing"})";

// The values index State::flushes, and DrawStats prints the four counts in this order.
enum Flush : int { kFlushFull = 0, kFlushOperation = 1, kFlushRun = 2, kFlushClose = 3 };

using Result = std::pair<bool, std::string>;

// A failed exchange reloads current, so the loop ends as soon as another thread has stored a peak
// at least as high as value.
void RaiseMax(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  std::uint64_t current = peak.load();
  while (current < value && !peak.compare_exchange_weak(current, value)) {
  }
}

}  // namespace

// Everything the threads share. The failure hook holds it only weakly, and the threads use it by
// plain reference, so they have to be joined before it goes.
struct Dispatcher::State {
  State(bool dedicated_owner, bool deferred_translation)
      : dedicated(dedicated_owner),
        deferred(dedicated_owner && deferred_translation),
        failures(std::make_shared<FailureChannel>()) {}

  const bool dedicated;
  // Deferral needs an owner thread to hand over to, so asking for it without a dedicated owner
  // leaves it off.
  const bool deferred;
  std::shared_ptr<FailureChannel> failures;
  // Written under the state lock; read without it by PostDraw's check.
  std::atomic<bool> started{false};
  // Refuses new work from the outside while steps queued through RunOnOwner still go ahead, which
  // is how the final release gets to the owner thread.
  std::atomic<bool> closing{false};
  // Set once the engine is released; it ends the owner loop and frees posters waiting for space.
  std::atomic<bool> stopped{false};

  // The open batch and its statistics have a lock of their own, taken before
  // the state lock, so that adding a draw never meets the owner thread on the
  // state lock; only a flush takes both. Each lock keeps to its own cache line,
  // or the owner thread's every turn would still pull the poster's line away.
  alignas(kCacheLine) std::mutex batch_mutex;
  std::vector<DrawRequest> open_batch;
  std::uint64_t batches = 0;
  std::uint64_t draws = 0;
  std::array<std::uint64_t, 4> flushes{};
  std::uint64_t batch_max = 0;

  // Batches the owner thread has drawn and emptied, kept for the poster to fill
  // again: memory still in cache, where a fresh batch would be 32 KB of cold
  // lines for every 32 draws.
  alignas(kCacheLine) std::mutex spare_mutex;
  std::vector<std::vector<DrawRequest>> spare_batches;

  // Guards the owner queue with its pending, posted and dropped counts, and the changes of the
  // three flags above.
  alignas(kCacheLine) std::mutex mutex;
  // Taken before the other locks and held for the whole of Initialize and Shutdown, so a holder
  // knows the engine neither appears nor goes away. Shutdown joins threads under it, so those
  // threads must not block on it.
  std::mutex lifecycle;
  std::condition_variable owner_wake;
  // Posted operations that are queued or running. Steps queued by RunOnOwner are not counted and
  // so do not wait for space.
  std::uint64_t pending = 0;
  std::uint64_t posted = 0;
  std::uint64_t dropped = 0;
  std::condition_variable posting_space;

  std::deque<std::function<void()>> owner_queue;
  std::thread owner;
  // Made and reset inside steps given to RunOnOwner, which puts both on the owner thread when
  // there is one.
  std::unique_ptr<Engine> engine;

  std::mutex translation_mutex;
  std::condition_variable consumer_signal;
  std::condition_variable producer_signal;
  std::deque<std::unique_ptr<StageTask>> stage;
  std::atomic<bool> translation_stopped{false};
  std::thread translation;
  // Zero until the translation thread has stored its id as its first act.
  std::atomic<std::uint32_t> translation_id{0};
  // Touched by the translation thread alone, so it needs no lock. Once set it stays set.
  bool stopped_by_exception = false;
  std::uint64_t enqueued = 0;
  std::uint64_t waits = 0;
  std::uint64_t max_depth = 0;
  std::uint64_t waiting_producers = 0;
  // True only while the consumer sleeps on its signal. Producers read it under the same mutex and
  // skip the notification when the consumer is awake.
  bool consumer_waiting = false;
  std::uint64_t wake_notifications = 0;
  std::uint64_t space_notifications = 0;
  std::uint64_t consume_batches = 0;
  std::uint64_t consume_batch_max = 0;
  // The peak since the last TakeStageMax, whereas max_depth covers the whole run.
  std::atomic<std::uint64_t> stage_peak{0};
  std::atomic<std::uint64_t> run{0};
  std::atomic<std::uint64_t> discarded{0};
  std::atomic<std::uint64_t> stops{0};
  // Deferred hand-overs that never reached the owner thread: counted and journaled.
  std::atomic<std::uint64_t> posts_refused{0};
  std::atomic<std::uint64_t> posts_dropped{0};
  std::atomic<std::uint64_t> work_dropped{0};

  // The pipeline compiler pool.
  std::vector<std::unique_ptr<vantor::thread::Thread>> pool_threads;
  // The next job index to hand out; each fetch_add gives an index to exactly one pool thread.
  std::atomic<std::uint64_t> pool_next{0};
  std::atomic<std::int32_t> pool_running{0};
  std::atomic<bool> pool_stop{false};

  bool Open() const { return started && !closing && !stopped; }
  // Run asks only for Open and so still reaches the engine after a latched failure; posts and
  // draws ask for this stricter test.
  bool Usable() const { return dedicated && Open() && !failures->Failed(); }

  // Queues a step on the owner thread and waits for it, or runs it on the
  // caller without a dedicated owner. Releases the state lock.
  Result RunOnOwner(std::unique_lock<std::mutex>& lock, std::function<Result()> step);
  // Keeps the lock on return, though it may let go of it while waiting for space.
  bool PostLocked(std::unique_lock<std::mutex>& lock, EngineOperation operation);
  // Needs the batch lock and the state lock held.
  bool FlushDrawsLocked(std::unique_lock<std::mutex>& lock, Flush reason);
  void OwnerLoop();
  void TranslationLoop();
  void StopTranslation();
  void NoteLost(std::atomic<std::uint64_t>& counter, const char* what);
  void PoolBody(std::uint32_t index, std::uint64_t job_count, const std::shared_ptr<PoolJob>& job,
                const std::shared_ptr<PoolCompletion>& completion);
  void PoolThreadLeft(const std::shared_ptr<PoolCompletion>& completion);
  void StopPool();
};

namespace {

// A piece of work with no answer to its poster, so one destroyed before it ran is counted and
// journaled from the destructor.
class WorkTask final : public StageTask {
 public:
  WorkTask(Dispatcher::State* state, std::function<void()> work) : state_(state), work_(std::move(work)) {}
  ~WorkTask() override {
    if (!ran_) state_->NoteLost(state_->work_dropped, "work-dropped");
  }
  void Run() override {
    // Set before the call, so work that leaves through TranslationStopped counts as run, not as
    // dropped.
    ran_ = true;
    work_();
  }
  bool DiscardAfterStop() const override { return false; }

 private:
  Dispatcher::State* state_;
  std::function<void()> work_;
  bool ran_ = false;
};

// Carries a blocking Run through the stage. The caller sits on the future, so the destructor must
// answer it when the task is thrown away unrun.
class RunTask final : public StageTask {
 public:
  RunTask(Dispatcher* dispatcher, EngineOperation operation)
      : dispatcher_(dispatcher), operation_(std::move(operation)) {}
  ~RunTask() override {
    if (!ran_) promise_.set_value({false, kDispatcherClosed});
  }
  std::future<Result> Future() { return promise_.get_future(); }
  void Run() override {
    std::string report;
    const bool ok = dispatcher_->Run(std::move(operation_), report);
    // Set after the call: if the call leaves through an exception, the destructor still fulfils
    // the promise and the caller wakes.
    ran_ = true;
    promise_.set_value({ok, std::move(report)});
  }
  bool DiscardAfterStop() const override { return false; }

 private:
  Dispatcher* dispatcher_;
  EngineOperation operation_;
  std::promise<Result> promise_;
  bool ran_ = false;
};

// The poster was already told true when this entered the stage, so both later losses are
// journaled: destroyed unrun counts as dropped, turned away by Post counts as refused.
class OperationTask final : public StageTask {
 public:
  OperationTask(Dispatcher* dispatcher, Dispatcher::State* state, EngineOperation operation)
      : dispatcher_(dispatcher), state_(state), operation_(std::move(operation)) {}
  ~OperationTask() override {
    if (!ran_) state_->NoteLost(state_->posts_dropped, "post-dropped");
  }
  void Run() override {
    ran_ = true;
    if (!dispatcher_->Post(std::move(operation_))) state_->NoteLost(state_->posts_refused, "post-refused");
  }
  bool DiscardAfterStop() const override { return false; }

 private:
  Dispatcher* dispatcher_;
  Dispatcher::State* state_;
  EngineOperation operation_;
  bool ran_ = false;
};

// One per deferred draw: taken on the posting thread and freed on the
// translation thread, so it lives in draw storage rather than the heap.
class DrawRequestTask final : public StageTask, public DrawStorageAllocated<DrawRequestTask> {
 public:
  DrawRequestTask(Dispatcher* dispatcher, DrawRequest request)
      : dispatcher_(dispatcher), request_(std::move(request)) {}
  void Run() override { dispatcher_->PostDraw(std::move(request_)); }
  // Draws are the one kind of task skipped after a TranslationStopped; runs, posts and work still
  // go through, so their callers are still served.
  bool DiscardAfterStop() const override { return true; }

 private:
  Dispatcher* dispatcher_;
  DrawRequest request_;
};

}  // namespace

void Dispatcher::State::NoteLost(std::atomic<std::uint64_t>& counter, const char* what) {
  // fetch_add answers the old value, so the added 1 makes the journal number the first loss 1.
  const std::uint64_t count = counter.fetch_add(1) + 1;
  host::RecordJournal("native-deferred-lost", fmt::format(R"("what":"{}","count":{})", what, count));
}

// Must not be called on the dedicated owner thread, which would wait for a step only it can run.
// The step runs with the state lock free and may take it itself.
Result Dispatcher::State::RunOnOwner(std::unique_lock<std::mutex>& lock, std::function<Result()> step) {
  if (!dedicated) {
    lock.unlock();
    return step();
  }
  // std::function needs a copyable callable and a promise can only be moved, hence the shared
  // pointer.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  owner_queue.push_back([promise, step = std::move(step)] { promise->set_value(step()); });
  owner_wake.notify_one();
  lock.unlock();
  return future.get();
}

// Returns once the operation is queued, not when it has run. A false answer means it was not
// queued.
bool Dispatcher::State::PostLocked(std::unique_lock<std::mutex>& lock, EngineOperation operation) {
  if (!Usable()) return false;
  // Three things end the wait: the owner finishing an operation, the failure hook set up in the
  // constructor, and the shutdown step.
  posting_space.wait(lock, [this] { return pending < kMaxPending || failures->Failed() || stopped; });
  if (failures->Failed() || stopped) return false;
  ++pending;
  // Numbering starts at 1 and follows queue order; the number goes into the failure record so
  // PostedFailure can tell how much was posted afterwards.
  const std::uint64_t sequence = ++posted;
  owner_queue.push_back([this, sequence, operation = std::move(operation)] {
    bool ran = false;
    // After a latched failure the operations still queued are not run, but they pass through here
    // so that pending falls and waiting posters wake.
    if (engine && !failures->Failed()) {
      ran = true;
      std::string report;
      bool ok;
      {
        SlotTimer timer(kSlotEngineOperation);
        ok = operation(*engine, report);
      }
      // The evidence is later inserted into JSON as it stands, so an empty report is replaced by a
      // valid object. The failure is reported before the state lock is taken, because the failure
      // hook takes that lock.
      if (!ok) failures->Fail({sequence, "posted-operation", report.empty() ? kEngineMissing : report});
    }
    // The lock is taken only after the engine work, so posters can queue while an operation runs.
    std::lock_guard guard(mutex);
    if (!ran) ++dropped;
    --pending;
    posting_space.notify_all();
  });
  owner_wake.notify_one();
  return true;
}

// Turns the open batch into a single posted operation. An empty batch is a success and is not
// counted in the flush statistics.
bool Dispatcher::State::FlushDrawsLocked(std::unique_lock<std::mutex>& lock, Flush reason) {
  if (open_batch.empty()) return true;
  if (!Usable()) {
    // The draws are discarded here, since nothing would ever draw them.
    open_batch.clear();
    return false;
  }
  // Waits with the batch lock still held, so other threads cannot add draws meanwhile. The state
  // lock is not released again before PostLocked, whose own wait then passes at once.
  posting_space.wait(lock, [this] { return pending < kMaxPending || failures->Failed() || stopped; });
  if (open_batch.empty()) return true;
  auto list = std::make_shared<std::vector<DrawRequest>>(std::move(open_batch));
  // A moved-from vector holds an unspecified value; clearing makes it certainly empty for the next
  // draws.
  open_batch.clear();
  {
    std::lock_guard spare(spare_mutex);
    if (!spare_batches.empty()) {
      // The spare brings its capacity along, so PostDraw has nothing to reserve.
      open_batch = std::move(spare_batches.back());
      spare_batches.pop_back();
    }
  }
  ++batches;
  draws += list->size();
  batch_max = std::max<std::uint64_t>(batch_max, list->size());
  ++flushes[static_cast<std::size_t>(reason)];
  AddCounter(kCounterDrawBatches, 1);
  // The whole batch has one sequence number. The lambda shares the list because std::function may
  // copy it.
  return PostLocked(lock, [this, list](Engine& engine, std::string& report) {
    engine.PrepareBatch(*list, report);
    bool ok = true;
    for (const DrawRequest& request : *list) {
      std::uint64_t sequence = 0;
      ok = engine.Draw(request, sequence, report);
      // The first draw that fails ends the batch, and the false answer makes PostLocked latch the
      // failure.
      if (!ok) break;
    }
    // Destroys the requests on the owner thread but keeps the capacity, which is what makes the
    // vector worth keeping as a spare.
    list->clear();
    std::lock_guard spare(spare_mutex);
    if (spare_batches.size() < kSpareBatches) spare_batches.push_back(std::move(*list));
    return ok;
  });
}

// Runs queued items one at a time, in order and without the state lock, so an item may take that
// lock and others can queue behind it.
void Dispatcher::State::OwnerLoop() {
  vantor::thread::set_current_thread_name("Native Engine Owner");
  host::RegisterSampledThread("engine");
  host::ReportThreadRole("engine");
  for (;;) {
    std::function<void()> item;
    {
      std::unique_lock lock(mutex);
      owner_wake.wait(lock, [this] { return !owner_queue.empty() || stopped; });
      // Checked before the queue, so items still queued once stopped is set are not run.
      if (stopped) return;
      item = std::move(owner_queue.front());
      owner_queue.pop_front();
    }
    host::IncidentLaneBusy(host::kLaneGpu, true);
    item();  // an empty callable raises std::bad_function_call
    host::IncidentProgress(host::kLaneGpu);
    host::IncidentProgress(host::kLaneGpu);
    host::IncidentLaneBusy(host::kLaneGpu, false);
  }
}

void Dispatcher::State::TranslationLoop() {
  // Stored before the first task runs; otherwise a task's own Post or PostDraw would take the
  // deferred branch and go back into the stage instead of on to the owner.
  translation_id.store(vantor::thread::current_thread_system_id());
  vantor::thread::set_current_thread_name("Native Translation");
  host::RegisterSampledThread("translate");
  host::ReportThreadRole("translate");
  std::array<std::unique_ptr<StageTask>, kConsumeBatch> batch;
  for (;;) {
    std::size_t count = 0;
    {
      std::unique_lock lock(translation_mutex);
      // Written as a loop, not a wait with a predicate, so that consumer_waiting is true exactly
      // around the sleep.
      while (stage.empty() && !translation_stopped.load()) {
        consumer_waiting = true;
        consumer_signal.wait(lock);
        consumer_waiting = false;
      }
      if (translation_stopped.load()) {
        // The leftovers are destroyed after unlocking, because their destructors journal losses
        // and wake callers blocked in Run.
        std::deque<std::unique_ptr<StageTask>> left = std::move(stage);
        stage.clear();
        producer_signal.notify_all();
        lock.unlock();
        left.clear();  // a queued run task answers "dispatcher-closed"
        return;
      }
      // Up to 32 tasks leave under one lock: with 8192 queued, 32 are taken, 8160 stay, and each
      // producer woken below finds room.
      count = std::min(stage.size(), kConsumeBatch);
      for (std::size_t i = 0; i < count; ++i) {
        batch[i] = std::move(stage.front());
        stage.pop_front();
      }
      ++consume_batches;
      consume_batch_max = std::max<std::uint64_t>(consume_batch_max, count);
      if (waiting_producers > 0) {
        ++space_notifications;
        lock.unlock();
        producer_signal.notify_all();
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (translation_stopped.load()) {
        // Destroying the rest of the batch answers or counts those tasks; the outer loop then sees
        // the flag and clears the stage.
        for (std::size_t j = i; j < count; ++j) batch[j].reset();
        break;
      }
      if (stopped_by_exception && batch[i]->DiscardAfterStop()) {
        discarded.fetch_add(1);
        batch[i].reset();
        continue;
      }
      run.fetch_add(1);
      host::IncidentLaneBusy(host::kLaneTranslator, true);
      try {
        batch[i]->Run();
      } catch (const TranslationStopped&) {
        // From here on draws are discarded while the thread keeps serving the other kinds of task.
        stopped_by_exception = true;
        stops.fetch_add(1);
      }
      host::IncidentProgress(host::kLaneTranslator);
      host::IncidentProgress(host::kLaneTranslator);
      host::IncidentLaneBusy(host::kLaneTranslator, false);
      // Freed right after running, so that a request's storage is not held until the slot is
      // filled again.
      batch[i].reset();
    }
  }
}

void Dispatcher::State::StopTranslation() {
  if (!deferred) return;
  {
    std::lock_guard lock(translation_mutex);
    // Set under the mutex so that a thread between testing the flag and going to sleep cannot miss
    // the notification.
    translation_stopped.store(true);
  }
  consumer_signal.notify_all();
  producer_signal.notify_all();
  if (translation.joinable()) {
    if (translation.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, so a shutdown started from a translation task ends in this
      // exception instead of a hang.
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    translation.join();
  }
}

void Dispatcher::State::PoolBody(std::uint32_t index, std::uint64_t job_count, const std::shared_ptr<PoolJob>& job,
                                 const std::shared_ptr<PoolCompletion>& completion) {
  vantor::thread::set_current_thread_name("Native Pipeline Compiler");
  // Differs from both wanted levels, 2 while loading and 0 otherwise, so the first job sets the
  // priority in either case.
  std::int32_t level = 1;
  // One pass: jobs until the stop flag or the end of the list; false when the
  // thread is to leave.
  const auto work = [&] {
    for (;;) {
      // Looked at between jobs only; a job already begun is finished before the thread leaves.
      if (pool_stop.load()) return false;
      const std::uint64_t next = pool_next.fetch_add(1);
      if (next >= job_count) return false;
      const std::int32_t wanted = host::TitleLoading() ? 2 : 0;
      if (wanted != level) {
        quenmark::platform::SetCurrentThreadPriority(wanted);
        level = wanted;
      }
      (*job)(next, *engine);
    }
  };
  // The first two threads start at once; from index 2 on they wait for one of the conditions below
  // and then stay until the list is done.
  if (index < 2) {
    work();
  } else {
    // Spare cores help only during loading (or on the title's first world);
    // during play the extra threads look at two flags every 50 ms.
    for (;;) {
      if (host::TitleLoading() || host::LastResourceKey() == kPoolLoadingWorld || pool_stop.load()) {
        work();
        break;
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      while (std::chrono::steady_clock::now() < until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        vantor::thread::Sleep(std::max(left, std::chrono::milliseconds(1)));
      }
    }
  }
  PoolThreadLeft(completion);
}

void Dispatcher::State::PoolThreadLeft(const std::shared_ptr<PoolCompletion>& completion) {
  // fetch_sub answers the value before, so the thread that takes the count from 1 to 0 is the last
  // one and alone calls the completion, telling it whether the pool was stopped.
  if (pool_running.fetch_sub(1) == 1 && completion && *completion) (*completion)(pool_stop.load());
}

void Dispatcher::State::StopPool() {
  pool_stop.store(true);
  for (auto& thread : pool_threads) JoinWorkerThread(*thread);
}

Dispatcher::Dispatcher(bool dedicated_owner, bool deferred_translation)
    : state_(std::make_shared<State>(dedicated_owner, deferred_translation)) {
  // The state owns the channel and the channel owns this hook; a strong pointer here would close a
  // cycle and neither would be freed.
  std::weak_ptr<State> weak = state_;
  state_->failures->OnFailure([weak] {
    if (auto state = weak.lock()) {
      // Taking the lock keeps a poster that has just tested Failed from falling asleep after the
      // notification has gone out.
      std::lock_guard lock(state->mutex);
      state->posting_space.notify_all();
    }
  });
}

Dispatcher::~Dispatcher() {
  std::string report;
  // Shutdown answers true for a dispatcher that was never started or has already stopped, so this
  // is reached only when the engine's release failed.
  if (!Shutdown(report)) ExitUnreleased("dispatcher-destructor", report);
}

bool Dispatcher::Initialize(std::string& report, const RenderMode& mode) {
  auto& s = *state_;
  std::lock_guard life(s.lifecycle);
  std::unique_lock lock(s.mutex);
  if (s.started || s.closing || s.stopped) {
    report = kDuplicateOrClosed;
    return false;
  }
  // Stays set even if the engine fails to initialize, so a second Initialize is refused.
  s.started = true;
  const RenderMode copy = mode;
  // The new thread blocks on the state lock held here until RunOnOwner has queued the first step
  // and let go.
  if (s.dedicated) s.owner = std::thread([&s] { s.OwnerLoop(); });
  if (s.deferred) s.translation = std::thread([&s] { s.TranslationLoop(); });
  Result result = s.RunOnOwner(lock, [&s, copy] {
    s.engine = std::make_unique<Engine>(s.failures);
    std::string engine_report;
    const bool ok = s.engine->Initialize(engine_report, copy);
    if (!s.dedicated) return Result{ok, engine_report};
    return Result{ok, fmt::format(R"({{"dedicated_owner":true,"owner_thread":{},"deferred_translation":{},"engine":{}}})",
                                  vantor::thread::current_thread_system_id(), s.deferred,
                                  engine_report.empty() ? "null" : engine_report)};
  });
  report = std::move(result.second);
  return result.first;
}

bool Dispatcher::Shutdown(std::string& report) {
  auto& s = *state_;
  host::IncidentEvent("dispatcher-shutdown", "begin", "");
  std::lock_guard life(s.lifecycle);
  // Both stops come before the batch and state locks are taken: translation tasks need those locks
  // to finish, and pool jobs use the engine released below.
  s.StopTranslation();
  s.StopPool();
  std::unique_lock batch(s.batch_mutex);
  std::unique_lock lock(s.mutex);
  if (!s.started || s.stopped) {
    report.clear();
    host::IncidentEvent("dispatcher-shutdown", "end", "already-stopped");
    return true;
  }
  // Has to precede closing, because a flush while closing would find the dispatcher unusable and
  // discard the draws.
  s.FlushDrawsLocked(lock, kFlushClose);
  s.closing = true;
  // The batch lock is held until closing is set, so no draw can slip into the batch after the
  // final flush.
  batch.unlock();
  Result result = s.RunOnOwner(lock, [&s] {
    std::string engine_report;
    bool done = true;
    if (s.engine) {
      // Work submitted since the last idle wait (a present's signal) must be
      // proved complete before the backend lets go of what it used.
      std::string idle;
      s.engine->WaitIdle(idle);
      done = s.engine->Release(engine_report);
      // If the release fails the engine is kept and stopped stays false, so the owner thread lives
      // on and Shutdown can be called again.
      if (done) s.engine.reset();
    }
    std::string text;
    if (!engine_report.empty()) {
      text = s.dedicated ? fmt::format(R"({{"dedicated_owner":true,"owner_thread":{},"engine":{}}})",
                                       vantor::thread::current_thread_system_id(), engine_report)
                         : engine_report;
    }
    if (done && s.dedicated) {
      std::lock_guard guard(s.mutex);
      s.stopped = true;
      s.owner_wake.notify_all();
      s.posting_space.notify_all();
    }
    return Result{done, std::move(text)};
  });
  if (result.first) {
    if (s.owner.joinable()) {
      if (s.owner.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
      }
      s.owner.join();
    }
    std::lock_guard guard(s.mutex);
    // The step sets this only for a dedicated owner; without one it is set here.
    s.stopped = true;
  }
  report = std::move(result.second);
  host::IncidentEvent("dispatcher-shutdown", result.first ? "end" : "failed", report);
  return result.first;
}

// Blocks until the operation has run. It goes through the stage when called from outside the
// translation thread, so it runs after the draws and posts staged before it.
bool Dispatcher::Run(EngineOperation operation, std::string& report) {
  auto& s = *state_;
  SlotTimer timer(kSlotDispatchRoundTrip);
  if (s.deferred && !OnTranslationThread()) {
    auto task = std::make_unique<RunTask>(this, std::move(operation));
    auto future = task->Future();
    if (!Enqueue(std::move(task))) {
      report = kDispatcherClosed;
      return false;
    }
    Result result = future.get();
    report = std::move(result.second);
    return result.first;
  }
  std::unique_lock batch(s.batch_mutex);
  std::unique_lock lock(s.mutex);
  if (!s.Open()) {
    report = kDispatcherClosed;
    return false;
  }
  // The answer is ignored on purpose of order alone: the run goes ahead even when a latched
  // failure has made the flush discard its draws.
  s.FlushDrawsLocked(lock, kFlushRun);
  // The state lock is still held, so nothing gets between the flushed batch and this step, while
  // other threads may fill the next batch during the wait.
  batch.unlock();
  Result result = s.RunOnOwner(lock, [&s, operation = std::move(operation)] {
    if (!s.engine) return Result{false, kEngineMissing};
    std::string engine_report;
    bool ok;
    {
      SlotTimer engine_timer(kSlotEngineOperation);
      ok = operation(*s.engine, engine_report);
    }
    return Result{ok, engine_report.empty() ? std::string(kEngineMissing) : std::move(engine_report)};
  });
  report = std::move(result.second);
  return result.first;
}

// On the deferred route true means only that the stage took the operation; what happens to it
// later shows up in the loss counters or the failure channel.
bool Dispatcher::Post(EngineOperation operation) {
  auto& s = *state_;
  SlotTimer timer(kSlotDispatchRoundTrip);
  if (s.deferred && !OnTranslationThread()) {
    return Enqueue(std::make_unique<OperationTask>(this, &s, std::move(operation)));
  }
  std::unique_lock batch(s.batch_mutex);
  std::unique_lock lock(s.mutex);
  s.FlushDrawsLocked(lock, kFlushOperation);
  // Let go before PostLocked, which may wait long for space, so that draws can still be added.
  batch.unlock();
  return s.PostLocked(lock, std::move(operation));
}

bool Dispatcher::Drain(std::string& report) {
  // The wait for idle is queued behind the work posted earlier, so failures of that work are
  // latched by the time the channel is asked.
  const bool ok = Run([](Engine& engine, std::string& out) { return engine.WaitIdle(out); }, report);
  std::string failure;
  if (PostedFailure(failure)) {
    // The latched failure replaces the report even when the wait itself succeeded, since posted
    // operations have no other way to answer.
    report = std::move(failure);
    return false;
  }
  return ok;
}

bool Dispatcher::PostedFailure(std::string& text) {
  auto& s = *state_;
  const auto failure = s.failures->Failure();
  if (!failure) return false;
  const std::uint64_t later = s.failures->LaterFailures();
  std::lock_guard lock(s.mutex);
  // Only posted operations carry a sequence from this queue: a failure at 40 with 45 posted gives
  // 5 posted after it. For other sources the field is null.
  const std::string after = failure->source == "posted-operation"
                                ? std::to_string(s.posted - failure->sequence)
                                : std::string("null");
  std::string source;
  host::AppendJsonEscaped(source, failure->source);
  text = fmt::format(
      R"({{"posted_failed":true,"source":"{}","failed_sequence":{},"posted":{},"posted_after_failure":{},"dropped":{},"later_failures":{},"session":{},"engine":{}}})",
      source, failure->sequence, s.posted, after, s.dropped, later, s.failures->Session(), failure->evidence);
  return true;
}

std::shared_ptr<FailureChannel> Dispatcher::Failures() { return state_->failures; }

bool Dispatcher::AttachFrontend(std::uint64_t session, std::string& report) { return Frontend(0, session, report); }
bool Dispatcher::AdvanceFrontend(std::uint64_t session, std::string& report) { return Frontend(1, session, report); }
bool Dispatcher::ReleaseFrontend(std::uint64_t session, std::string& report) { return Frontend(2, session, report); }

// Goes straight to the owner thread, without passing the stage or flushing the open batch, so it
// keeps no order with draws still waiting there.
bool Dispatcher::Frontend(int kind, std::uint64_t session, std::string& report) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (!s.Open()) {
    report = kFrontendClosed;
    return false;
  }
  Result result = s.RunOnOwner(lock, [&s, kind, session] {
    std::string engine_report;
    bool ok = false;
    if (s.engine) {
      switch (kind) {
        case 0: ok = s.engine->AttachFrontend(session, engine_report); break;
        case 1: ok = s.engine->AdvanceFrontend(session, engine_report); break;
        case 2: ok = s.engine->ReleaseFrontend(session, engine_report); break;
        default: break;
      }
    }
    return Result{ok, engine_report.empty() ? std::string(kFrontendOwnerMissing) : std::move(engine_report)};
  });
  report = std::move(result.second);
  return result.first;
}

std::string Dispatcher::DeviceName() {
  // Waits out an Initialize or Shutdown in progress, so the engine pointer cannot change between
  // the test and the call.
  std::lock_guard life(state_->lifecycle);
  return state_->engine ? state_->engine->DeviceName() : std::string();
}

std::uint8_t Dispatcher::Api() {
  std::lock_guard life(state_->lifecycle);
  return state_->engine ? state_->engine->Api() : 0;
}

bool Dispatcher::TryWithEngine(const std::function<void(Engine&)>& callable) {
  auto& s = *state_;
  // Only tries the lock, so a caller is turned away instead of held up during start or close.
  std::unique_lock life(s.lifecycle, std::try_to_lock);
  if (!life.owns_lock()) return false;
  {
    std::lock_guard lock(s.mutex);
    if (!s.dedicated || !s.Open() || !s.engine) return false;
  }
  // Runs on the calling thread, beside the owner thread, with lifecycle held. The callable must
  // not call back into anything that takes lifecycle, such as DeviceName or StartPool.
  callable(*s.engine);
  return true;
}

bool Dispatcher::StartPool(std::uint64_t job_count, std::uint32_t thread_count, PoolJob job,
                           PoolCompletion completion) {
  auto& s = *state_;
  std::lock_guard life(s.lifecycle);
  {
    std::lock_guard lock(s.mutex);
    if (!s.dedicated || !s.Open() || !s.engine) return false;
  }
  // The thread list is not emptied after a pool finishes, so a dispatcher that has started pool
  // threads refuses another pool.
  if (thread_count == 0 || job_count == 0 || !s.pool_threads.empty()) return false;
  auto shared_job = std::make_shared<PoolJob>(std::move(job));
  auto shared_completion = std::make_shared<PoolCompletion>(std::move(completion));
  // Set to the full number before any thread exists. Counting up as they start would let a quick
  // first thread reach zero and call the completion early.
  s.pool_running.store(static_cast<std::int32_t>(thread_count));
  for (std::uint32_t i = 0; i < thread_count; ++i) {
    auto thread = CreateWorkerThread(
        [&s, i, job_count, shared_job, shared_completion] { s.PoolBody(i, job_count, shared_job, shared_completion); });
    if (thread) {
      s.pool_threads.push_back(std::move(thread));
    } else {
      // A thread that could not be made is counted as gone: with 3 wanted and 1 failed, the last
      // of the other 2 calls the completion. If all fail, it is called here, under lifecycle.
      s.PoolThreadLeft(shared_completion);
    }
  }
  return true;
}

bool Dispatcher::PostDraw(DrawRequest&& request) {
  auto& s = *state_;
  if (s.deferred && !OnTranslationThread()) {
    return Enqueue(std::make_unique<DrawRequestTask>(this, std::move(request)));
  }
  std::lock_guard batch(s.batch_mutex);
  // Read under the batch lock alone, which is why the flags are atomic.
  if (!s.Usable()) return false;
  if (s.open_batch.capacity() < kBatchSize) s.open_batch.reserve(kBatchSize);
  s.open_batch.push_back(std::move(request));
  // Draws 1 to 31 only join the batch; the 32nd takes the state lock and sends them all.
  if (s.open_batch.size() < kBatchSize) return true;
  std::unique_lock lock(s.mutex);
  return s.FlushDrawsLocked(lock, kFlushFull);
}

void Dispatcher::DrawStats(std::string& out) {
  auto& s = *state_;
  std::lock_guard batch(s.batch_mutex);
  std::lock_guard lock(s.mutex);
  // Writes bare JSON members without braces, for the caller to place inside an object.
  out = fmt::format(
      R"("batches":{},"draws":{},"batch_max":{},"open":{},"flush_full":{},"flush_operation":{},"flush_run":{},"flush_close":{},"posted":{})",
      s.batches, s.draws, s.batch_max, s.open_batch.size(), s.flushes[0], s.flushes[1], s.flushes[2], s.flushes[3],
      s.posted);
}

bool Dispatcher::DeferredTranslation() const { return state_->deferred; }

bool Dispatcher::OnTranslationThread() const {
  // Asked on every hand-over: the calling thread's id is looked up once.
  thread_local const std::uint32_t self = vantor::thread::current_thread_system_id();
  return state_->deferred && state_->translation_id.load() == self;
}

// Takes the task in every case: on a refusal it is destroyed here, and its destructor answers or
// counts the loss.
bool Dispatcher::Enqueue(std::unique_ptr<StageTask> task) {
  auto& s = *state_;
  std::unique_lock lock(s.translation_mutex);
  if (!s.deferred || s.translation_stopped.load()) {
    // Unlocked first, so that the task's destructor does not journal or wake a caller while the
    // stage is locked.
    lock.unlock();
    task.reset();
    return false;
  }
  if (s.stage.size() >= kStageBound) {
    ++s.waits;
    AddCounter(kCounterStageWaits, 1);
    ++s.waiting_producers;
    s.producer_signal.wait(lock, [&s] { return s.stage.size() < kStageBound || s.translation_stopped.load(); });
    --s.waiting_producers;
    if (s.translation_stopped.load()) {
      lock.unlock();
      task.reset();
      return false;
    }
  }
  // Read under the mutex the consumer holds when it sets the flag, so a consumer about to sleep is
  // either seen here or finds the new task itself.
  const bool consumer_was_waiting = s.consumer_waiting;
  s.stage.push_back(std::move(task));
  ++s.enqueued;
  const std::uint64_t depth = s.stage.size();
  s.max_depth = std::max(s.max_depth, depth);
  RaiseMax(s.stage_peak, depth);
  if (consumer_was_waiting) {
    ++s.wake_notifications;
    lock.unlock();
    s.consumer_signal.notify_one();
  }
  return true;
}

void Dispatcher::PostWork(std::function<void()> work) {
  if (state_->deferred && !OnTranslationThread()) {
    // The result can be ignored because a refused task counts itself as dropped when it is
    // destroyed.
    Enqueue(std::make_unique<WorkTask>(state_.get(), std::move(work)));
    return;
  }
  work();
}

void Dispatcher::StageStats(std::string& out) {
  auto& s = *state_;
  std::lock_guard lock(s.translation_mutex);
  out = fmt::format(
      R"("deferred":{},"enqueued":{},"run":{},"discarded":{},"stops":{},"waits":{},"max_depth":{},"pending":{},"stage_max":{},"wake_notifications":{},"space_notifications":{},"consume_batches":{},"consume_batch_max":{},"posts_refused":{},"posts_dropped":{},"work_dropped":{})",
      s.deferred, s.enqueued, s.run.load(), s.discarded.load(), s.stops.load(), s.waits, s.max_depth, s.stage.size(),
      kStageBound, s.wake_notifications, s.space_notifications, s.consume_batches, s.consume_batch_max,
      s.posts_refused.load(), s.posts_dropped.load(), s.work_dropped.load());
}

// Reads and resets in one step, so a peak raised at the same moment falls into either this
// interval or the next and is not lost.
std::uint64_t Dispatcher::TakeStageMax() { return state_->stage_peak.exchange(0); }

}  // namespace gpu

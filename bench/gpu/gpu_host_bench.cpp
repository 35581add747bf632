// Throughput of the renderer host: draw requests posted through the dispatcher
// to the engine owner thread (direct and through the translation thread), and
// lines written to the diagnostics journal. The direct route should reach at
// least 0.7x of BM_BareBatchedHandOff and the deferred route 0.7x of
// BM_BareSingleItemQueue, measured in one run (add
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=7).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "gpu/host/dispatcher.h"
#include "gpu/host/draw_request.h"
#include "gpu/host/journal.h"
#include "gpu/host/outside.h"
#include "recording_backend.h"

namespace {

gpu::DrawRequest MakeDraw() {
  gpu::DrawRequest request;
  request.vertex_shader.name = "vs";
  request.vertex_constants.assign(256, 1);
  request.pixel_constant_deltas.assign(36, 2);
  return request;
}

void PostedDraws(benchmark::State& state, bool deferred) {
  gpu::host::SetOutsideServices({});
  auto script = gpu::testing::InstallRecordingBackends();
  script->record = false;
  gpu::Dispatcher dispatcher(true, deferred);
  std::string report;
  gpu::RenderMode mode;
  if (!dispatcher.Initialize(report, mode)) {
    state.SkipWithError(report.c_str());
    return;
  }
  for (auto _ : state) {
    if (!dispatcher.PostDraw(MakeDraw())) {
      state.SkipWithError("draw refused");
      break;
    }
  }
  dispatcher.Drain(report);  // every draw has reached the backend
  state.SetItemsProcessed(state.iterations());
  dispatcher.Shutdown(report);
}

void BM_PostDrawDirect(benchmark::State& state) { PostedDraws(state, false); }
void BM_PostDrawDeferred(benchmark::State& state) { PostedDraws(state, true); }
BENCHMARK(BM_PostDrawDirect)->UseRealTime();
BENCHMARK(BM_PostDrawDeferred)->UseRealTime();

// The floor the dispatcher is measured against: the same draws handed to one
// consumer thread with nothing but a lock, a wake-up and a bound on what
// waits. With a batch size of 32 the draws travel like the direct route's
// batches (at most 512 waiting); with 1 each draw is its own item, like the
// translation thread's stage queue (at most 8192 waiting).
class BareHandOff {
 public:
  BareHandOff(std::size_t batch_size, std::size_t bound) : batch_size_(batch_size), bound_(bound) {
    open_.reserve(batch_size_);
    consumer_ = std::thread([this] { Consume(); });
  }
  ~BareHandOff() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    consumer_.join();
  }

  void Post(gpu::DrawRequest&& request) {
    open_.push_back(std::move(request));
    if (open_.size() < batch_size_) return;
    std::unique_lock lock(mutex_);
    space_.wait(lock, [this] { return queue_.size() < bound_; });
    queue_.push_back(std::move(open_));
    ++handed_;
    const bool wake = consumer_waiting_;
    lock.unlock();
    if (wake) wake_.notify_one();
    open_ = std::vector<gpu::DrawRequest>();
    open_.reserve(batch_size_);
  }

  // Waits until the consumer has taken everything handed over.
  void Drain() {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [this] { return consumed_ == handed_; });
  }

 private:
  void Consume() {
    for (;;) {
      std::vector<gpu::DrawRequest> batch;
      {
        std::unique_lock lock(mutex_);
        while (queue_.empty() && !stop_) {
          consumer_waiting_ = true;
          wake_.wait(lock);
          consumer_waiting_ = false;
        }
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      for (const gpu::DrawRequest& request : batch) benchmark::DoNotOptimize(request.binding_block[0]);
      batch.clear();
      {
        std::lock_guard lock(mutex_);
        ++consumed_;
      }
      space_.notify_all();
    }
  }

  const std::size_t batch_size_;
  const std::size_t bound_;
  std::vector<gpu::DrawRequest> open_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable space_;
  std::deque<std::vector<gpu::DrawRequest>> queue_;
  std::uint64_t handed_ = 0;
  std::uint64_t consumed_ = 0;
  bool consumer_waiting_ = false;
  bool stop_ = false;
  std::thread consumer_;
};

void BareDraws(benchmark::State& state, std::size_t batch_size, std::size_t bound) {
  BareHandOff hand_off(batch_size, bound);
  for (auto _ : state) hand_off.Post(MakeDraw());
  hand_off.Drain();
  state.SetItemsProcessed(state.iterations());
}

void BM_BareBatchedHandOff(benchmark::State& state) { BareDraws(state, 32, 512); }
void BM_BareSingleItemQueue(benchmark::State& state) { BareDraws(state, 1, 8192); }
BENCHMARK(BM_BareBatchedHandOff)->UseRealTime();
BENCHMARK(BM_BareSingleItemQueue)->UseRealTime();

bool OpenBenchJournal() {
  static const bool opened = [] {
    const auto path = std::filesystem::temp_directory_path() / ("quenmark-journal-bench-" + std::to_string(getpid()));
    std::filesystem::remove(path);
    const bool ok = gpu::host::OpenJournal(path);
    std::filesystem::remove(path);  // the open file stays writable
    return ok;
  }();
  return opened;
}

void BM_JournalRecordLines(benchmark::State& state) {
  if (!OpenBenchJournal()) {
    state.SkipWithError("journal not opened");
    return;
  }
  for (auto _ : state) {
    gpu::host::RecordJournal("native-d3d-swap", R"("swap":1,"draws":512,"engine":{"presented":true,"slot":0})");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalRecordLines);

void BM_JournalEventLines(benchmark::State& state) {
  if (!OpenBenchJournal()) {
    state.SkipWithError("journal not opened");
    return;
  }
  for (auto _ : state) {
    std::lock_guard lock(gpu::host::JournalMutex());
    gpu::host::RecordEvent("kernel-wait", "__imp__KeWaitForSingleObject", nullptr, 0x82000000u, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalEventLines);

}  // namespace

BENCHMARK_MAIN();

// Closing note. Measured on the development machine (bench preset, 15 cores
// shared with other builds at a load of 20 to 70), medians of 5 interleaved
// repetitions, three runs each, before and after the dispatcher kept its open
// batch under a lock of its own on its own cache line, reused emptied batches
// and took deferred draw tasks from draw storage:
//   direct against BM_BareBatchedHandOff    before 0.51 to 0.75x, after 0.63 to 0.94x
//   deferred against BM_BareSingleItemQueue before 0.42 to 0.53x, after 1.09 to 1.23x
// The deferred route passes the bare queue because its tasks come from draw
// storage, while the bare queue takes each item from the heap.

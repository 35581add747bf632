// The pipeline key against XXH3-64 of the same bytes over 3872 synthetic
// descriptions (the size of the title's built-in list), and 3872 empty
// compiler-pool jobs against plain std::thread workers taking the same jobs.
#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gpu/host/dispatcher.h"
#include "gpu/host/outside.h"
#include "gpu/host/pipeline_keys.h"
#include "gpu/host/pipeline_set.h"
#include "gpu/host/title_loading.h"
#include "recording_backend.h"

namespace {

// Two comparisons share one count, so items per second can be read side by side. The key pair
// walks one table built on first use: PipelineKeyFnv hashes the descriptions, SameBytesXxh3 the
// byte strings made from them. The jobs of the pool pair only keep their index alive, which leaves
// the cost of handing out work. EmptyPoolJobs keeps dispatcher set-up and shutdown out of its
// timing, while PlainThreadJobs counts thread creation and joining.
constexpr std::size_t kRecords = 3872;

struct Synthetic {
  std::vector<gpu::PipelineDesc> descriptions;
  std::vector<std::string> bytes;  // the bytes the key hashes, for XXH3
};

const Synthetic& Records() {
  static const Synthetic synthetic = [] {
    Synthetic s;
    for (std::size_t i = 0; i < kRecords; ++i) {
      gpu::PipelineDesc d;
      d.vertex_shader.name = "vs-" + std::to_string(0x531B5 + i * 7);
      // Every fifth record takes the shared name, whatever i % 3 says; of the rest, multiples of
      // three get the suffix. So i = 1 gives "ps-2907650", i = 3 gives "ps-2907652+spec2" and i =
      // 15 gives "depth-only".
      d.pixel_shader.name = i % 5 == 0 ? "depth-only" : "ps-" + std::to_string(0x2C5E01 + i) + (i % 3 ? "" : "+spec2");
      d.layout = 0x657e71664cad2e36ull ^ (i % 70);
      d.state.blend_control = 65537;
      d.state.color_write_mask = 15;
      d.state.depth_function = static_cast<std::uint32_t>(i % 8);
      // Odd records get 4 samples, so odd depth functions only ever occur with 4 samples and even
      // ones with 1.
      d.state.sample_count = i % 2 ? 4 : 1;
      d.state.topology_type = 3;
      std::string b = d.vertex_shader.name + "|" + d.pixel_shader.name;
      b.append(reinterpret_cast<const char*>(&d.layout), 8);
      const auto words = d.state.Words();
      b.append(reinterpret_cast<const char*>(words.data()), sizeof(words));
      s.bytes.push_back(std::move(b));
      s.descriptions.push_back(std::move(d));
    }
    return s;
  }();
  return synthetic;
}

void PipelineKeyFnv(benchmark::State& state) {
  const auto& records = Records();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // Adding the hashes up gives every one of them a use, so the compiler cannot drop a call whose
    // result would otherwise be ignored.
    for (const auto& d : records.descriptions) sum += gpu::HashPipelineDesc(d);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(PipelineKeyFnv);

void SameBytesXxh3(benchmark::State& state) {
  const auto& records = Records();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& b : records.bytes) sum += XXH3_64bits(b.data(), b.size());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(SameBytesXxh3);

// One pool of the dispatcher per iteration, every thread working (the title loads).
void EmptyPoolJobs(benchmark::State& state) {
  gpu::host::SetOutsideServices({});
  auto script = gpu::testing::InstallRecordingBackends();
  script->record = false;
  gpu::host::RaiseTitleLoading();
  // Read after the loading flag is raised, so the count belongs to the loading state the pools run
  // in.
  const std::uint32_t threads = gpu::PipelineThreadCount();
  for (auto _ : state) {
    state.PauseTiming();
    gpu::Dispatcher dispatcher(true, false);
    std::string report;
    gpu::RenderMode mode;
    if (!dispatcher.Initialize(report, mode)) {
      state.SkipWithError(report.c_str());
      break;
    }
    state.ResumeTiming();
    std::atomic<bool> done{false};
    // The completion callback holds a reference to done, so the iteration must not end before the
    // flag is set. It ignores its bool, so the wait ends whichever value the pool reports.
    dispatcher.StartPool(kRecords, threads, [](std::uint64_t index, gpu::Engine&) { benchmark::DoNotOptimize(index); },
                         [&done](bool) { done.store(true); });
    while (!done.load()) std::this_thread::yield();
    state.PauseTiming();
    dispatcher.Shutdown(report);
    // The timer has to be running again when the loop asks for its next iteration, because the
    // library stops it itself after the last one.
    state.ResumeTiming();
  }
  gpu::host::LowerTitleLoading();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
  state.counters["threads"] = threads;
}
BENCHMARK(EmptyPoolJobs)->UseRealTime();

void PlainThreadJobs(benchmark::State& state) {
  const std::uint32_t threads = gpu::PipelineThreadCount();
  for (auto _ : state) {
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> workers;
    for (std::uint32_t t = 0; t < threads; ++t) {
      workers.emplace_back([&next] {
        // fetch_add returns the value before the addition, so each index goes to one worker. A
        // worker leaves at its first value of 3872 or more, so next ends at 3872 plus the number
        // of threads.
        for (std::uint64_t i; (i = next.fetch_add(1)) < kRecords;) benchmark::DoNotOptimize(i);
      });
    }
    for (auto& w : workers) w.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
  state.counters["threads"] = threads;
}
BENCHMARK(PlainThreadJobs)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();

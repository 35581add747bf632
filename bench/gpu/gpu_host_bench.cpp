// Throughput of the renderer host: draw requests posted through the dispatcher
// to the engine owner thread (direct and through the translation thread), and
// lines written to the diagnostics journal.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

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

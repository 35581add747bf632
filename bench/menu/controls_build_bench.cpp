// The controls screen at 1920 x 1080 with a virtual pad: a whole rebuild of
// the buttons page and of the deadzones page, and one readout update of the
// live preview. Run by hand: build/bench/bin/controls_build_bench.
#include <benchmark/benchmark.h>

#include "menu/ui/menu_ui.h"
#include "virtual_pad.h"

namespace quenmark::menu {
namespace {

void Run(benchmark::State& state, uint32_t page, bool readouts_only) {
  testing::VirtualPad pad("Pad");
  vantor::ui::RecordingImmediateDrawer drawer;
  Ui ui;
  if (!pad.ok() || !ui.Initialize(drawer, nullptr)) {
    state.SkipWithError("no virtual pad or menu layer");
    return;
  }
  vantor::ui::AppUIDrawContext context(1920, 1080);
  ui.Draw(context);
  controls::Config config;
  config.version = 1;
  for (const controls::Device& d : controls::DeviceMonitor::Get().Snapshot()->devices) {
    if (!d.keyboard) config.players[0].device = d.id;
  }
  ui.OpenControls(config, [](const controls::Config&) { return true; }, [] {}, "F2");
  ui.controls().RunCommand("page", static_cast<int32_t>(page), 0);
  ui.Draw(context);
  for (auto _ : state) {
    if (readouts_only) {
      ui.controls().UpdateReadouts();
    } else {
      ui.controls().Build("");
    }
  }
  ui.Shutdown();
}

void BM_BuildButtonsPage(benchmark::State& state) { Run(state, Controls::kPageButtons, false); }
void BM_BuildDeadzonesPage(benchmark::State& state) { Run(state, Controls::kPageDeadzones, false); }
void BM_UpdateReadouts(benchmark::State& state) { Run(state, Controls::kPageDeadzones, true); }
BENCHMARK(BM_BuildButtonsPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildDeadzonesPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateReadouts)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quenmark::menu

BENCHMARK_MAIN();

// Ui::Draw at 1920 x 1080 into the recording drawer: a 40-row panel, and the
// exit question. Run by hand: build/bench/bin/menu_draw_bench.
#include <benchmark/benchmark.h>

#include "menu/ui/menu_ui.h"

namespace quenmark::menu {
namespace {

// Times Draw alone: the Ui is set up and open puts one screen on it before the loop starts.
void Run(benchmark::State& state, const std::function<void(Ui&)>& open) {
  vantor::ui::RecordingImmediateDrawer drawer;
  Ui ui;
  if (!ui.Initialize(drawer, nullptr)) {
    state.SkipWithError("the menu layer did not initialise");
    return;
  }
  open(ui);
  vantor::ui::AppUIDrawContext context(1920, 1080);
  // This untimed draw keeps first-frame work out of the measurement. Its recorded frame goes with
  // the first clear in the loop.
  ui.Draw(context);
  for (auto _ : state) {
    ui.Draw(context);
    drawer.frames.clear();  // the recording drawer keeps every frame
  }
  // The drawer is declared before the Ui, so it is still alive here and while the Ui is destroyed.
  ui.Shutdown();
}

void BM_PanelOf40Rows(benchmark::State& state) {
  Run(state, [](Ui& ui) {
    std::vector<PanelRow> rows(40);
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].key = "row-" + std::to_string(i);
      rows[i].label = "Setting " + std::to_string(i);
      rows[i].value = i % 2 ? "On" : "Off";
      rows[i].help = "What the setting does.";
      rows[i].choices = {"Off", "On"};
      // Rows 0 to 19 fall under Display and 20 to 39 under Input, so the panel has two sections of
      // equal length.
      rows[i].section = i < 20 ? "Display" : "Input";
    }
    ui.OpenPanel("", {"a", "b", "c", "d", "e"}, 0, std::move(rows), {}, {}, "");
  });
}
BENCHMARK(BM_PanelOf40Rows)->Unit(benchmark::kMicrosecond);

void BM_ExitQuestion(benchmark::State& state) {
  Run(state, [](Ui& ui) {
    ui.ShowDialog("Exit game?", TextForKey("exit-confirm"), {{"Exit game", {}}, {"Cancel", {}}});
  });
}
BENCHMARK(BM_ExitQuestion)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quenmark::menu

BENCHMARK_MAIN();

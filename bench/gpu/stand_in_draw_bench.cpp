// The stand-in title's frames on a recording backend with warm caches: one
// scene (BeginTiling, the quad's draw, EndTiling) per iteration, translated
// on the guest thread and on the translation thread.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "stand_in_title.h"

namespace {

void StandInDraws(benchmark::State& state) {
  const bool deferred = state.range(0) != 0;
  gpu::testing::StandInTitle title;
  title.Start(deferred);
  if (!title.failures_.empty()) {
    state.SkipWithError(title.failures_.front().c_str());
    return;
  }
  title.script_->record = false;
  for (int i = 0; i < 3; ++i) title.Frame();  // warm: layouts, hosted ranges, the texture binding
  for (auto _ : state) title.Frame();
  state.SetItemsProcessed(state.iterations());
  title.Close();
}
BENCHMARK(StandInDraws)->ArgName("deferred")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

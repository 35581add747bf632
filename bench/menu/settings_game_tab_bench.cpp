// Building the settings panel's Game tab with 50 installed translation mods:
// every build lists the mods folder and loads every mod whole. Run by hand:
// build/bench/bin/settings_game_tab_bench.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "menu/settings/settings.h"

namespace quenmark::menu {
namespace {

namespace fs = std::filesystem;

void BM_GameTabWith50Mods(benchmark::State& state) {
  // The random suffix keeps runs apart, so the count check below never sees mods left behind by
  // another run.
  const fs::path folder = fs::temp_directory_path() / ("quenmark-bench-" + std::to_string(std::random_device{}()));
  for (int i = 0; i < 50; ++i) {
    const fs::path mod = folder / "mods" / ("mod" + std::to_string(i));
    fs::create_directories(mod);
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before Rows reads it.
    std::ofstream(mod / "mod.toml") << "[mod]\ntype = \"translation\"\nbase_language = \"en\"\nname = \"Mod " << i
                                    << "\"\nversion = \"1\"\ntexts = \"texts.json\"\n";
    std::ofstream texts(mod / "texts.json");
    texts << "{";
    // Ids run from 100 to 299, and the comma goes before each text but the first to keep the JSON
    // valid.
    for (int id = 0; id < 200; ++id) texts << (id ? "," : "") << "\"" << 100 + id << "\": \"Text number " << id << "\"";
    texts << "}";
  }
  Settings settings;
  settings.config_path = folder / "quenmark.toml";
  for (auto _ : state) {
    std::vector<PanelRow> rows = settings.Rows(0);
    benchmark::DoNotOptimize(rows.data());
    // The size test comes first so that rows[1] exists when it is read. The 55 choices are the 50
    // mods plus five others.
    if (rows.size() < 2 || rows[1].choices.size() != 55) state.SkipWithError("the mods were not listed");
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(BM_GameTabWith50Mods)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenmark::menu

BENCHMARK_MAIN();

// The game-files check's speed on 1 GiB of synthetic game files (16 files of
// 64 MiB) against the xxHash package's own tool over the same files.
// Run by hand: build/bench/bin/quenmark_game_files_bench [--benchmark_...]; the
// files go to QUENMARK_BENCH_DIR (default: the system's temporary folder) and
// stay there for the next run. Both report their wall-clock rate as
// bytes_per_second; the
// "ratio" counter of the check is its time divided by xxh128sum's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "game_files/files_check.h"

namespace {

constexpr uint64_t kFileSize = 64ull << 20;
constexpr int kFiles = 16;

struct BenchGame {
  std::filesystem::path root;
  std::vector<std::string> names, digests;
  std::vector<quenmark::game_files::ManifestEntry> manifest;
};

const BenchGame& Game() {
  static const BenchGame game = [] {
    BenchGame g;
    const char* folder = std::getenv("QUENMARK_BENCH_DIR");
    g.root = std::filesystem::path(folder ? folder : std::filesystem::temp_directory_path().c_str()) /
             "quenmark-game-files-bench";
    std::filesystem::create_directories(g.root);
    std::mt19937_64 random(2026);
    std::vector<uint64_t> block(1 << 16);
    for (int i = 0; i < kFiles; ++i) {
      g.names.push_back("part" + std::to_string(i) + ".bin");
      const std::filesystem::path path = g.root / g.names.back();
      std::error_code error;
      if (std::filesystem::file_size(path, error) == kFileSize) continue;
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      for (uint64_t written = 0; written < kFileSize; written += block.size() * 8) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    // The expected digests as the package's tool gives them.
    for (const std::string& name : g.names) {
      const std::string command = "xxh128sum '" + (g.root / name).string() + "'";
      FILE* pipe = ::popen(command.c_str(), "r");
      char line[512] = {};
      if (!pipe || !std::fgets(line, sizeof line, pipe)) std::abort();
      ::pclose(pipe);
      g.digests.push_back(std::string(line, 32));
    }
    for (int i = 0; i < kFiles; ++i) g.manifest.push_back({g.names[i], kFileSize, g.digests[i]});
    return g;
  }();
  return game;
}

double xxh128sum_seconds = 0;

void BM_Xxh128sum(benchmark::State& state) {
  std::string command = "xxh128sum";
  for (const std::string& name : Game().names) command += " '" + (Game().root / name).string() + "'";
  command += " > /dev/null";
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("xxh128sum failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  xxh128sum_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize));
}

void BM_CheckFiles(benchmark::State& state) {
  const std::atomic<bool> cancel{false};
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const quenmark::game_files::Report report = quenmark::game_files::CheckFiles(Game().root, Game().manifest, &cancel);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (report.verdict != quenmark::game_files::Verdict::kOk) state.SkipWithError("the check did not find the files intact");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize));
  if (xxh128sum_seconds > 0) state.counters["ratio"] = total / static_cast<double>(state.iterations()) / xxh128sum_seconds;
}

BENCHMARK(BM_Xxh128sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CheckFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Fingerprint speed against the xxHash package's own tool on the same 1 GiB file.
// Run by hand: build/bench/bin/quenmark_data_bench [--benchmark_...]; the file goes to
// QUENMARK_BENCH_DIR (default: the system's temporary folder) and is removed afterwards.
// The "ratio" counter of the fingerprint run is its time divided by xxh128sum's time.

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "data/fingerprint.h"

namespace {

constexpr std::uintmax_t kFileSize = 1ull << 30;

std::filesystem::path BenchFile() {
  const char* folder = std::getenv("QUENMARK_BENCH_DIR");
  std::filesystem::path base = folder ? std::filesystem::path(folder) : std::filesystem::temp_directory_path();
  return std::filesystem::canonical(base) / "quenmark-fingerprint-bench.bin";
}

const std::filesystem::path& PreparedFile() {
  static const std::filesystem::path file = [] {
    std::filesystem::path path = BenchFile();
    std::error_code error;
    if (std::filesystem::file_size(path, error) != kFileSize) {
      std::ofstream stream(path, std::ios::binary | std::ios::trunc);
      std::mt19937_64 random(2026);
      std::vector<std::uint64_t> block(1 << 16);
      for (std::uintmax_t written = 0; written < kFileSize; written += block.size() * sizeof(block[0])) {
        for (auto& word : block) word = random();
        stream.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    return path;
  }();
  return file;
}

double xxh128sum_seconds = 0;

void BM_Xxh128sum(benchmark::State& state) {
  const std::string command = "xxh128sum '" + PreparedFile().string() + "' > /dev/null";
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("xxh128sum failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  xxh128sum_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_FingerprintFile(benchmark::State& state) {
  const std::filesystem::path& file = PreparedFile();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(quenmark::data::FingerprintFile(file));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  if (xxh128sum_seconds > 0) state.counters["ratio"] = seconds / xxh128sum_seconds;
}

// xxh128sum runs first so that the ratio can be formed; both see a file in the page cache.
BENCHMARK(BM_Xxh128sum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FingerprintFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PreparedFile();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove(BenchFile(), ignored);
  return 0;
}

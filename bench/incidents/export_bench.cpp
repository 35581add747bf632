// Exporting a 200 MiB session as a stored ZIP, against `zip -0` packing the
// same files. Run by hand:
//   cmake --preset bench && cmake --build --preset bench && build/bench/bin/incidents_bench
// The "ratio" counter of the export is its best time over the best time of
// zip -0 (below 1: the export is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "diagnostics/export.h"
#include "diagnostics/session.h"
#include "outside_tool.h"

namespace fs = std::filesystem;
namespace incidents = quenmark::incidents;

namespace {

// Counts the eight dumps and three logs; manifest.json comes on top, so the throughput figures
// leave it out.
constexpr std::uint64_t kSessionBytes = 200ull * 1024 * 1024;

// Root holds the session folder and, beside it, the archives both benchmarks write, so no archive
// ends up inside the folder being packed.
struct BenchSession {
  fs::path root;
  fs::path folder;
  std::vector<std::string> files;
  BenchSession() {
    root = fs::temp_directory_path() / ("quenmark-export-bench-" + std::to_string(std::random_device{}()));
    folder = root / "session-1-1";
    fs::create_directories(folder / "native-dumps");
    // The fixed seed gives the same bytes on each run, and one generator feeds all the files in
    // turn, so their contents differ.
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB of noise, so nothing compresses by accident
    auto write = [&](const std::string& name, std::uint64_t bytes) {
      std::ofstream out(folder / name, std::ios::binary);
      for (std::uint64_t done = 0; done < bytes;) {
        for (auto& word : block) word = random();
        const std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
      }
      files.push_back(name);
    };
    write("stderr.log", 2 * 1024 * 1024);
    write("session.log", 2 * 1024 * 1024);
    write("events.jsonl", 4 * 1024 * 1024);
    // 200 - 8 = 192 MiB remain after the logs; split over eight dumps, that is 24 MiB each, or 24
    // passes of the 1 MiB block.
    const std::uint64_t rest = kSessionBytes - 8 * 1024 * 1024;
    for (int i = 1; i <= 4; ++i) write("snapshot-" + std::to_string(i) + ".dmp", rest / 8);
    for (int i = 1; i <= 4; ++i) write("native-dumps/crash-" + std::to_string(i) + ".dmp", rest / 8);
    nlohmann::json manifest = {{"schema_version", 1}, {"state", "complete"}};
    // Must follow the writes, whose streams close as each call returns; the manifest itself is not
    // yet on disk when the folder is inventoried.
    incidents::InventoryArtifacts(folder, manifest);
    std::ofstream(folder / "manifest.json", std::ios::binary) << incidents::SerializeManifest(manifest);
    files.insert(files.begin(), "manifest.json");
  }
  ~BenchSession() { fs::remove_all(root); }
};

// Built on the first call and shared by both benchmarks, so the 200 MiB are written once; the
// destructor clears the folder at exit.
BenchSession& Session() {
  static BenchSession session;
  return session;
}

// `zip -0` packing the session's files into a fresh archive.
std::string Zip0Command() {
  BenchSession& s = Session();
  const std::string zip = (s.root / "zip0.zip").string();
  // The old archive goes first because zip would otherwise update it; the cd keeps the stored
  // names relative to the session folder. Single quotes hold only while no path contains one.
  std::string command = "rm -f '" + zip + "' && cd '" + s.folder.string() + "' && zip -0 -q -X '" + zip + "'";
  for (const auto& f : s.files) command += " '" + f + "'";
  return command;
}

// Measured on the first call, then kept for later ones.
double Zip0BestSeconds() {
  static const double best = bench::BestCommandSeconds(Zip0Command());
  return best;
}

void BM_ExportSession(benchmark::State& state) {
  BenchSession& s = Session();
  const fs::path zip = s.root / "export.zip";
  double seconds = 0;
  double best = 1e9;
  for (auto _ : state) {
    // Removed before the clock starts, so the deletion is not timed.
    fs::remove(zip);
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    if (!incidents::ExportSession(s.folder, zip, error)) state.SkipWithError(error.c_str());
    const double once = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds += once;
    best = std::min(best, once);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSessionBytes));
  state.counters["seconds_per_export"] = seconds / static_cast<double>(state.iterations());
  // Evaluated after the loop, so the zip runs stay out of the export's timing; 0.6 s against 0.8 s
  // gives 0.75.
  state.counters["ratio"] = best / Zip0BestSeconds();
}

void BM_Zip0(benchmark::State& state) {
  const std::string command = Zip0Command();
  double seconds = 0;
  for (auto _ : state) {
    const double once = bench::CommandSeconds(command);
    // A negative time signals that the command failed.
    if (once < 0) state.SkipWithError("zip -0 failed");
    seconds += once;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSessionBytes));
  state.counters["seconds_per_export"] = seconds / static_cast<double>(state.iterations());
}

// Wall time is needed to compare the two, as zip works in another process whose CPU time this
// one's would miss.
BENCHMARK(BM_ExportSession)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Zip0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

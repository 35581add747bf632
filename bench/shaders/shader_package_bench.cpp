// Load time of a shader package of 3,000 modules: verify the container, inflate
// the payload, check its digest, file the modules and parse the index; against
// the outside tools doing only the first two steps on the same payload
// (`zstd -d | sha256sum`); and the first-request cost of the modules (SMOL-V
// decode plus SHA-256 each). Run by hand:
//   cmake --preset bench && cmake --build --preset bench && build/bench/bin/shader_package_bench
// Both load benchmarks count payload bytes; the "ratio" counter of the load is
// its time over the time of the outside tools.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "digest/sha256.h"
#include "gpu/shaders/shader_cache.h"
#include "gpu/shaders/shader_package.h"
#include "outside_tool.h"
#include "package_writer.h"
#include "smolv.h"

namespace {

using quenmark::shaderpack::Bytes;
using quenmark::shaderpack::PackageFile;

constexpr int kModules = 3000;
constexpr int kInstructionsPerModule = 2500;  // about 12 KiB of SMOL-V each, like the shipped modules

// Fills the text from its last digit backwards, so short values keep leading zeros and bits beyond
// the given digits are dropped. Hex(31, 8, true) gives 0000001F.
std::string Hex(std::uint64_t v, int digits, bool upper) {
  std::string text(static_cast<std::size_t>(digits), '0');
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i, v >>= 4) text[static_cast<std::size_t>(i)] = alphabet[v & 15];
  return text;
}

// A module of arithmetic on loaded values, varied by the seed.
std::vector<std::uint32_t> SyntheticSpirv(std::uint32_t seed) {
  // The five header words of a SPIR-V module. Word 3, the ID bound, stays 0 until the last ID is
  // known.
  std::vector<std::uint32_t> w = {0x07230203u, 0x00010300u, 0x00080001u, 0, 0};
  // The multiplier is odd, so different seeds give different starting states in 32-bit arithmetic.
  std::uint32_t state = seed * 2654435761u + 1;
  std::uint32_t id = 100;
  // A linear congruential step that wraps at 32 bits. Callers shift down to the top bits, because
  // the low bits of such a generator repeat after short periods.
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (int i = 0; i < kInstructionsPerModule; ++i) {
    // The top two bits pick one of four instructions, so the mix differs between modules while the
    // instruction count stays fixed.
    switch (next() >> 30) {
      // The first word holds the word count in its upper half and the opcode in its lower half.
      // The loaded pointer is one of the 16 IDs from 50 to 65.
      case 0: w.insert(w.end(), {(4u << 16) | 61u, 7u, ++id, 50u + (next() >> 28)}); break;       // OpLoad
      // A braced list is evaluated left to right, so ++id takes effect before the operands. With
      // id at 100 the result is 101, the first operand 100 and the second between 93 and 100.
      case 1: w.insert(w.end(), {(5u << 16) | 129u, 7u, ++id, id - 1, id - 1 - (next() >> 29)}); break;  // OpFAdd
      case 2: w.insert(w.end(), {(5u << 16) | 133u, 7u, ++id, id - 2, id - 1}); break;           // OpFMul
      default: w.insert(w.end(), {(3u << 16) | 62u, 50u + (next() >> 28), id}); break;           // OpStore
    }
  }
  // The bound has to be greater than every ID in the module, and id holds the highest result
  // handed out.
  w[3] = id + 1;
  return w;
}

// Builds the whole container in memory: each module is generated, packed with SMOL-V, listed in
// the index and added as a file, then payload and container are put together.
struct SyntheticPackage {
  Bytes container;
  SyntheticPackage() {
    std::string index = "format\t4\nspirv\tembedded\ncontract\t" + std::string(64, '0') + "\n";
    std::vector<PackageFile> files;
    for (int m = 0; m < kModules; ++m) {
      const std::vector<std::uint32_t> spirv = SyntheticSpirv(static_cast<std::uint32_t>(m));
      Bytes packed;
      // Encode takes a size in bytes, hence four per SPIR-V word.
      smolv::Encode(spirv.data(), spirv.size() * 4, packed);
      // Even numbers become pixel shaders and odd ones vertex shaders, 1,500 of each. Module 31 is
      // named vs-0000001F.
      const bool pixel = m % 2 == 0;
      const std::string name = std::string(pixel ? "ps-" : "vs-") + Hex(static_cast<std::uint64_t>(m), 8, true);
      // Multiplying by an odd constant is one-to-one in 64 bits, so no two modules share this
      // value. The digest at the end of the line is taken over the SPIR-V before packing, not over
      // the packed bytes.
      index += std::string(pixel ? "ps" : "vs") + "\t" + name + "\t" + Hex(0x9e3779b97f4a7c15ull * (m + 1), 16, false) +
               "\t176\t1\t" + (pixel ? "10" : "0") + "\t" + gpu::Sha256Hex(spirv.data(), spirv.size() * 4) + "\n";
      files.push_back({gpu::kFileKindSmolvModule, name, std::move(packed), {}, {}, {}});
    }
    container = quenmark::shaderpack::BuildContainer(
        quenmark::shaderpack::BuildPayload(gpu::kPayloadKindVulkan, index, files), {}, 9);
  }
};

// Built on first use and then shared by all benchmarks in the process, so generating and
// compressing the modules is paid for once. The first call must stay outside the timed loops.
const SyntheticPackage& Package() {
  static const SyntheticPackage package;
  return package;
}

// The container's zstd frame as a file, for the outside tools.
struct FrameFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("quenmark-package-bench-" + std::to_string(std::random_device{}()) + ".zst");
  // Skips the container header, since zstd expects the file to begin with its own frame. The
  // temporary stream closes at the end of the statement, so the file is complete before a command
  // reads it.
  FrameFile() {
    const Bytes& container = Package().container;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(container.data() + gpu::kContainerHeaderBytes),
               static_cast<std::streamsize>(container.size() - gpu::kContainerHeaderBytes));
  }
  ~FrameFile() { std::filesystem::remove(path); }
};

const FrameFile& Frame() {
  static const FrameFile frame;
  return frame;
}

// The outside tools: inflate the payload and digest it.
std::string OutsideToolCommand() {
  return "zstd -q -d -c '" + Frame().path.string() + "' | sha256sum > /dev/null";
}

// The static runs the command series at most once per process, even though the framework may call
// a benchmark function several times.
double OutsideToolBestSeconds() {
  static const double best = bench::BestCommandSeconds(OutsideToolCommand());
  return best;
}

// Reads the package once, only to learn the inflated size, so that the outside tools' throughput
// is counted in the same bytes as the load's.
std::uint64_t PayloadBytes() {
  gpu::ShaderPackage package;
  std::string reason;
  const Bytes& container = Package().container;
  gpu::ReadShaderPackageBytes(gpu::kShaderBackendVulkan, container.data(), container.size(), package, reason);
  return package.payload.size();
}

void BM_LoadPackage(benchmark::State& state) {
  const Bytes& container = Package().container;
  std::uint64_t payload_bytes = 0;
  double best = 1e9;
  for (auto _ : state) {
    // The loop keeps its own clock because the ratio compares best times, while the framework
    // reports an average.
    const auto start = std::chrono::steady_clock::now();
    // Package and cache are new in each iteration, so every pass does the full load.
    gpu::ShaderPackage package;
    std::string reason;
    if (!gpu::ReadShaderPackageBytes(gpu::kShaderBackendVulkan, container.data(), container.size(), package, reason))
      state.SkipWithError(reason.c_str());
    gpu::ShaderCache cache;
    gpu::LoadShaderCacheFrom(cache, gpu::kShaderBackendVulkan, &package, "");
    if (!cache.loaded) state.SkipWithError(cache.failure_reason.c_str());
    payload_bytes = package.payload.size();
    benchmark::DoNotOptimize(cache.entry_count);
    // Taken before package and cache are destroyed, so the ratio leaves out freeing them, while
    // the framework's own time includes it.
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["container_bytes"] = static_cast<double>(container.size());
  state.counters["payload_bytes"] = static_cast<double>(payload_bytes);
  // Best against best: 30 ms here and 60 ms for the tools give 0.5. The ratio comes out negative
  // when the tools failed, because their time is then -1.
  state.counters["ratio"] = best / OutsideToolBestSeconds();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes));
}
BENCHMARK(BM_LoadPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZstdAndSha256sum(benchmark::State& state) {
  const std::uint64_t payload_bytes = PayloadBytes();
  const std::string command = OutsideToolCommand();
  for (auto _ : state) {
    const double seconds = bench::CommandSeconds(command);
    if (seconds < 0) state.SkipWithError("zstd -d | sha256sum failed");
    state.SetIterationTime(seconds);
  }
  state.counters["payload_bytes"] = static_cast<double>(payload_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes));
}
// The work happens in child processes, whose CPU time is not this process's own, so the measured
// wall time is handed over by hand. The count is fixed at ten runs.
BENCHMARK(BM_ZstdAndSha256sum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_FirstRequestOfEveryModule(benchmark::State& state) {
  const Bytes& container = Package().container;
  gpu::ShaderPackage package;
  std::string reason;
  gpu::ReadShaderPackageBytes(gpu::kShaderBackendVulkan, container.data(), container.size(), package, reason);
  for (auto _ : state) {
    // A new cache per iteration makes each lookup a first request. Filling the cache is part of
    // the measured time, while reading the package above is not.
    gpu::ShaderCache cache;
    gpu::LoadShaderCacheFrom(cache, gpu::kShaderBackendVulkan, &package, "");
    std::size_t found = 0;
    for (auto& stage : cache.entries) {
      for (auto& [key, entry] : stage) found += gpu::FindShaderModule(cache, entry) ? 1 : 0;
    }
    // Pixel and vertex entries are counted together, so a full pass finds 3,000 modules.
    if (found != kModules) state.SkipWithError("a module did not decode");
  }
  state.counters["modules"] = kModules;
}
BENCHMARK(BM_FirstRequestOfEveryModule)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

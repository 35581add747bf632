// LZX image loads: XexModule::Parse of an LZX-compressed XEX2 image (block
// hashes, LZX decoding through libmspack, PE reading) against cabextract
// extracting the same LZX frames wrapped as a cabinet, in MB/s of image.
// The fixture builder's frames are uncompressed LZX blocks, so both sides
// measure the data path around the decoder more than Huffman decoding.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fixtures.h"
#include "vantor/lzx.h"
#include "vantor/system/xmodule.h"

namespace {

using quenmark::fixtures::Bytes;

struct Sample {
  Bytes file;
  Bytes image;
  Bytes stream;
};

const Sample& SampleOf(uint32_t window, uint32_t image_size) {
  static std::map<std::pair<uint32_t, uint32_t>, Sample> samples;
  Sample& sample = samples[{window, image_size}];
  if (sample.file.empty()) {
    quenmark::fixtures::XexOptions options;
    options.image_size = image_size;
    options.lzx_compression = true;
    options.lzx_window_size = window;
    Bytes pattern(image_size - 0x1000);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 31 + i / 4093);
    options.image_data = {{0x1000, pattern}};
    quenmark::fixtures::XexLayout layout;
    sample.file = quenmark::fixtures::BuildXex(options, &layout);
    sample.image = quenmark::fixtures::BuildXexBasefile(options);
    sample.stream = layout.lzx_stream;
  }
  return sample;
}

void BM_XexLzxLoad(benchmark::State& state) {
  const Sample& sample = SampleOf(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  std::string error;
  auto checked = vantor::system::XexModule::Parse(sample.file, &error);
  if (!checked || checked->image() != sample.image) {
    state.SkipWithError(("the image does not load: " + error).c_str());
    return;
  }
  for (auto _ : state) {
    auto module = vantor::system::XexModule::Parse(sample.file, &error);
    benchmark::DoNotOptimize(module.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_CabextractSameFrames(benchmark::State& state) {
  const Sample& sample = SampleOf(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  int bits = vantor::lzx::WindowBits(static_cast<uint32_t>(state.range(0)));
  const Bytes cabinet = vantor::lzx::WrapAsCabinet(sample.stream, bits, static_cast<uint32_t>(sample.image.size()));
  const auto folder = std::filesystem::temp_directory_path() / ("lzx_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto cab = folder / "image.cab";
  std::ofstream(cab, std::ios::binary).write(reinterpret_cast<const char*>(cabinet.data()),
                                             static_cast<std::streamsize>(cabinet.size()));
  // The same check first: cabextract's output is the builder's image.
  const std::string check = "cabextract -q -d '" + folder.string() + "' '" + cab.string() + "'";
  if (std::system(check.c_str()) != 0) {
    state.SkipWithError("cabextract failed");
    return;
  }
  std::ifstream in(folder / "image", std::ios::binary);
  if (Bytes(std::istreambuf_iterator<char>(in), {}) != sample.image) {
    state.SkipWithError("cabextract's output differs from the image");
    return;
  }
  // Extract to standard output, thrown away: one process per load.
  const std::string command = "cabextract -q -p '" + cab.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("cabextract failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
  std::filesystem::remove_all(folder);
}

// Windows of 32 KiB and 2 MiB; images of 4 and 32 MiB.
#define LZX_ARGS Args({0x8000, 4 << 20})->Args({0x200000, 4 << 20})->Args({0x200000, 32 << 20})->UseRealTime()

BENCHMARK(BM_XexLzxLoad)->LZX_ARGS;
BENCHMARK(BM_CabextractSameFrames)->LZX_ARGS;

}  // namespace

BENCHMARK_MAIN();

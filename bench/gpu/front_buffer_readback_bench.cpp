// The front-buffer readback of a 1280 x 720 frame on lavapipe: the whole
// probe (engine round trip on the owner thread, hash, pixel counts) and its
// two halves, the texture's read-back alone and the statistics alone.
//
// Run by hand: build/bench/bin/gpu_front_buffer_readback_bench
// Measured on the development machine (lavapipe, bench preset, machine shared
// with other builds; wall time per readback, three runs):
//   WholeReadback    17.2, 13.2, 13.3 ms (about 6 ms CPU on the swap thread)
//   TextureReadOnly   7.5,  7.2,  6.6 ms (the caller waits; the owner thread copies)
//   StatisticsOnly    6.0,  6.1,  6.0 ms (the byte-serial FNV-1a 64 over 3.6 MB dominates)
// A readback stalls its swap by about 13 ms, which is why the swap hook makes
// one only on a handful of swaps.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "gpu/diagnostics/front_buffer_readback.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/failure_channel.h"
#include "gpu/vulkan/backend.h"

namespace {

constexpr std::uint32_t kSurface = 0x1000, kFront = 0x9000;
constexpr std::uint32_t kWidth = 1280, kHeight = 720;

// A published engine over the Vulkan backend holding a cleared 1280 x 720
// front-buffer texture; false when lavapipe is not there.
bool PublishFrontBuffer(std::string& report) {
  setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  ::unsetenv("VANTOR_NATIVE_FRAME_DIR");
  gpu::SetBackendFactory([](std::uint8_t, std::shared_ptr<gpu::FailureChannel> failures) {
    return std::make_unique<gpu::vulkan::Backend>(std::move(failures));
  });
  auto dispatcher = std::make_unique<gpu::Dispatcher>(true, false);
  gpu::RenderMode mode;
  mode.api = 1;
  if (!dispatcher->Initialize(report, mode)) return false;
  const bool made = dispatcher->Run(
      [](gpu::Engine& engine, std::string& why) {
        gpu::SurfaceDescription surface;
        surface.key = kSurface;
        surface.width = kWidth;
        surface.height = kHeight;
        surface.guest_format = 6;
        surface.samples = 1;
        gpu::ClearRequest clear;
        clear.color_keys[0] = kSurface;
        clear.clear_color = 1;
        clear.color = {0.2f, 0.4f, 0.6f, 1.0f};
        gpu::ResolveRequest resolve;
        resolve.source_key = kSurface;
        resolve.destination_key = kFront;
        resolve.destination_width = kWidth;
        resolve.destination_height = kHeight;
        std::uint64_t fence = 0;
        return engine.CreateSurface(surface, why) && engine.Clear(clear, fence, why) &&
               engine.Resolve(resolve, fence, why);
      },
      report);
  std::lock_guard lock(gpu::host::RegistrationLock());
  gpu::host::PublishDispatcher(std::move(dispatcher));
  return made;
}

void Unpublish() {
  if (gpu::Dispatcher* dispatcher = gpu::host::ActiveDispatcher()) {
    std::string report;
    dispatcher->Shutdown(report);
    std::lock_guard lock(gpu::host::RegistrationLock());
    gpu::host::PublishDispatcher(nullptr);
  }
}

// Runs `read` per iteration over the published front buffer; it answers an
// error text, empty on success.
template <typename Read>
void OverFrontBuffer(benchmark::State& bench, Read read) {
  std::string report;
  if (PublishFrontBuffer(report)) {
    for (auto _ : bench) {
      const std::string error = read();
      if (!error.empty()) {
        bench.SkipWithError(error.c_str());
        break;
      }
    }
  } else {
    bench.SkipWithError(report.c_str());
  }
  Unpublish();
}

void WholeReadback(benchmark::State& bench) {
  OverFrontBuffer(bench, [] {
    const std::string text = gpu::ReadFrontBuffer(kFront, 1);
    benchmark::DoNotOptimize(text.data());
    return text.find("\"read\":true") == std::string::npos ? text : std::string();
  });
}

void TextureReadOnly(benchmark::State& bench) {
  OverFrontBuffer(bench, [] {
    const gpu::TextureImage image = gpu::ReadBackTexture(kFront);
    benchmark::DoNotOptimize(image.bytes.data());
    return image.read ? std::string() : image.report;
  });
}

void StatisticsOnly(benchmark::State& bench) {
  gpu::TextureImage image;
  image.read = true;
  image.width = kWidth;
  image.height = kHeight;
  image.bytes.assign(std::size_t{kWidth} * kHeight * 4, 0x33);
  for (auto _ : bench) {
    const std::string text = gpu::FrontBufferText(image, 1, "");
    benchmark::DoNotOptimize(text.data());
  }
}

BENCHMARK(WholeReadback)->Unit(benchmark::kMillisecond);
BENCHMARK(TextureReadOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(StatisticsOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

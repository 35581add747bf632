// The texture binding's fast path for an unchanged fetch constant (cache hit,
// host copy current), and the level read of a 1024x1024 tiled 4-byte texture
// against memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/host/dispatcher.h"
#include "gpu/host/engine_init.h"
#include "gpu/resources/fetch_constants.h"
#include "gpu/resources/texture_binding.h"
#include "gpu/resources/texture_upload.h"
#include "recording_backend.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"

namespace {

// Three benchmarks work on guest memory in which one texture is described at this address.
// BindUnchangedConstant needs the whole chain: a published dispatcher, then a captured and
// committed fetch constant, then one untimed translation before the repeated ones. ReadTiledLevel
// hands kFetch straight to the layout description and needs no dispatcher. MemcpyLevel copies the
// same number of bytes from the same physical address, which makes the two byte rates comparable.
constexpr std::uint32_t kBase = 0x00400000;
// A tiled 1024x1024 8:8:8:8 texture, pitch 1024, at kBase.
constexpr gpu::FetchConstant kFetch = {0x80000002u | (32u << 22), kBase | 0x86, 1023u | (1023u << 13), 0x01000D10,
                                       0, 0x200};

// Each benchmark builds its own. A failed set-up aborts the program, since no result would mean
// anything without it. No texel data is written, so the reads see whatever the memory holds at the
// start.
struct Guest {
  vantor::memory::Memory memory;
  std::uint32_t device = 0;
  Guest() {
    if (!memory.Initialize()) std::abort();
    device = memory.SystemHeapAlloc(24576, 128);
    if (device == 0) std::abort();
    for (std::uint32_t i = 0; i < 6; ++i) {
      // The six words lie 4 bytes apart, the last at offset 20, and are stored byte-swapped as the
      // guest would have them.
      vantor::store_and_swap<std::uint32_t>(memory.TranslateVirtual(device + gpu::kFetchConstantsOffset + 4 * i), kFetch[i]);
    }
  }
  std::uint8_t* base() const { return memory.virtual_membase(); }
};

void BindUnchangedConstant(benchmark::State& state) {
  Guest guest;
  auto script = gpu::testing::InstallRecordingBackends();
  script->record = false;
  auto dispatcher = std::make_unique<gpu::Dispatcher>(true, false);
  gpu::RenderMode mode;
  mode.api = 1;
  std::string report;
  if (!dispatcher->Initialize(report, mode)) std::abort();
  {
    std::lock_guard lock(gpu::host::RegistrationLock());
    gpu::host::PublishDispatcher(std::move(dispatcher));
  }
  gpu::FetchConstantSnapshot snapshot;
  gpu::CaptureFetchConstants(guest.base(), guest.device, 0x80000000u, true, snapshot);
  snapshot.Commit();
  gpu::TextureBinding out;
  std::string reason;
  // This untimed call does the first-time work, so the loop sees only repeats of an unchanged
  // constant.
  if (!gpu::TranslateTextureBinding(guest.base(), 0, false, false, out, reason)) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(gpu::TranslateTextureBinding(guest.base(), 0, false, false, out, reason));
  }
  // The local pointer was emptied by the move above, so the dispatcher is reached through its
  // published pointer.
  gpu::host::ActiveDispatcher()->Shutdown(report);
  std::lock_guard lock(gpu::host::RegistrationLock());
  gpu::host::PublishDispatcher(nullptr);
}
BENCHMARK(BindUnchangedConstant);

void ReadTiledLevel(benchmark::State& state) {
  Guest guest;
  gpu::TextureBinding binding;
  gpu::TextureRanges ranges;
  std::string reason, text;
  // Described once outside the loop, so only the reading of the level is timed.
  if (!gpu::DescribeTextureLayout(guest.base(), kFetch, 0, false, binding, ranges, reason, text, false)) std::abort();
  std::vector<std::vector<std::uint8_t>> levels;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gpu::ReadTextureLevels(guest.base(), binding, ranges, levels, reason));
    // Makes the compiler treat the written bytes as observed, so it cannot leave out the stores.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024 * 1024 * 4);
}
BENCHMARK(ReadTiledLevel);

void MemcpyLevel(benchmark::State& state) {
  Guest guest;
  // The vector is zero-filled here, so its memory has been touched before timing starts.
  std::vector<std::uint8_t> out(1024 * 1024 * 4);
  for (auto _ : state) {
    std::memcpy(out.data(), guest.memory.TranslatePhysical(kBase), out.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024 * 1024 * 4);
}
BENCHMARK(MemcpyLevel);

}  // namespace

BENCHMARK_MAIN();

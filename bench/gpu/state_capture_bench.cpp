// The state capture's cost per draw: the draw hooks' record with the capture
// off (one test of the cached configuration) and on (nine component hashes of
// a start draw of 96 indices over 64 vertices, without and with its dump and
// raster record), and the clock census per time-base read, off and on.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "gpu/diagnostics/state_clock.h"
#include "gpu/diagnostics/state_draw.h"
#include "gpu/shaders/guest_shaders.h"
#include "vantor/byte_order.h"

namespace {

constexpr std::uint32_t kDevice = 0x1000;
constexpr std::uint32_t kContainer = 0x6000;
constexpr std::uint32_t kIndexObject = 0x7000;
constexpr std::uint32_t kVertices = 0x1000, kIndices = 0x3000;  // physical

std::vector<std::uint8_t> guest(0x10000), physical(0x10000);
std::vector<std::uint32_t> microcode;

bool ReadGuest(std::uint8_t*, std::uint32_t address, void* destination, std::uint32_t size) {
  if (std::uint64_t{address} + size > guest.size()) return false;
  std::memcpy(destination, guest.data() + address, size);
  return true;
}
bool ReadPhysical(std::uint8_t*, std::uint32_t address, void* destination, std::uint32_t size) {
  if (std::uint64_t{address} + size > physical.size()) return false;
  std::memcpy(destination, physical.data() + address, size);
  return true;
}
bool ReadShader(std::uint8_t*, std::uint32_t object, std::uint8_t vertex, gpu::ShaderMicrocode& out) {
  if (object == 0) return false;
  out.object = object;
  out.container = kContainer;
  out.words = vertex ? microcode : std::vector<std::uint32_t>(6, 0x1234);
  out.container_hash = 0x55;
  return true;
}
void Store(std::uint32_t address, std::uint32_t value) { vantor::store_and_swap<std::uint32_t>(guest.data() + address, value); }

// The stand-in start screen's draw: two fetches of stream 95 (20-byte
// vertices), 96 16-bit indices.
void MakeStartDraw() {
  Store(kDevice + 0x3190, 0x5000);
  Store(kDevice + 0x318C, 0x5400);
  Store(kDevice + 0x480 + 24 * 31 + 16, kVertices | 3);
  Store(kDevice + 0x480 + 24 * 31 + 20, (64 * 20) | 2);
  Store(kDevice + 0x308C, kIndexObject);
  Store(kIndexObject, 0x20000000);
  Store(kIndexObject + 0x18, kIndices);
  for (std::uint32_t i = 0; i < 96; ++i) vantor::store_and_swap<std::uint16_t>(physical.data() + kIndices + 2 * i, i % 64);
  Store(kContainer + 24, 0x20);
  Store(kContainer + 0x20 + 28, 2);
  Store(kContainer + 0x20 + 36, 1);
  Store(kContainer + 0x20 + 40, 2);
  microcode.assign(9, 0);
  microcode[3] = (31u << 20) | (2u << 25);
  microcode[4] = 57u << 16;
  microcode[5] = 5;
  microcode[6] = microcode[3];
  microcode[7] = (37u << 16) | 0x40000000u;
  microcode[8] = 5 | (3u << 8);
}

void RecordStateDrawOff(benchmark::State& state) {
  PPCContext ctx{};
  for (auto _ : state) gpu::RecordStateDraw(ctx, nullptr, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RecordStateDrawOff);

// Arg 0: hashes only; 1: also the dump and the raster record.
void RecordStateDrawOn(benchmark::State& state) {
  MakeStartDraw();
  PPCContext ctx{};
  ctx.r3.u64 = kDevice;
  ctx.r4.u64 = 4;
  ctx.r7.u64 = 96;
  ctx.lr = 0x82108330;
  gpu::StateFrameAccumulator frame;
  std::mutex mutex;
  gpu::StateDrawTarget target;
  target.frame_index = 1;
  if (state.range(0) != 0) target.dump_first = target.dump_last = target.raster_first = target.raster_last = 1;
  target.frame = &frame;
  target.mutex = &mutex;
  const gpu::StateDrawReads reads{ReadGuest, ReadPhysical, ReadShader};
  for (auto _ : state) {
    gpu::RecordStateDrawInto(ctx, nullptr, 0, target, reads);
    if (frame.draws == 1000) frame = gpu::StateFrameAccumulator{};  // a swap
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RecordStateDrawOn)->Arg(0)->Arg(1);

void ClockCensus(benchmark::State& state) {
  gpu::StateClock clock;
  clock.census_on = state.range(0) != 0;
  PPCContext ctx{};
  ctx.r1.u64 = 0x8000;
  Store(0x8000, 0x8100);
  Store(0x80F8, 0x82001234);
  ctx.lr = 0x82108210;
  for (auto _ : state) gpu::RecordClockCensus(clock, ctx, nullptr, ReadGuest);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ClockCensus)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();

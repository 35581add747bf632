// The per-draw state work of draw translation: the constant shadow's update
// and request for one changed group and for all 64, and render-state
// translation on a cache hit and a miss, with the stand-in title's state.
#include <benchmark/benchmark.h>

#include <array>
#include <bit>
#include <cstdint>

#include "gpu/d3d/constant_shadow.h"
#include "gpu/d3d/render_state.h"
#include "vantor/byte_order.h"

namespace {

// Update marks the changed groups from a 64-bit mask passed as two 32-bit halves, and TakeRequest
// then fills the two buffers, which are reused across iterations. One iteration therefore stands
// for one draw's constant work.
void ConstantUpdateAndTake(benchmark::State& state) {
  const auto groups = static_cast<int>(state.range(0));
  gpu::ConstantShadowCounters counters;
  gpu::ConstantShadow shadow(&counters);
  std::array<std::uint8_t, gpu::kConstantImageBytes> guest{};
  gpu::StorageBytes whole, delta;
  // An update with an empty mask, followed by a take, consumes the shadow's initial request before
  // timing starts.
  shadow.Update(guest.data(), 0, 0, false);
  shadow.TakeRequest(false, whole, delta);
  // The top bits go with the lowest groups, the ones the loop writes. Arg(1) shifts by 63 and
  // leaves 0x8000000000000000, so the first half is 0x80000000 and the second 0. A count of 0
  // would shift by 64, which is undefined.
  const std::uint64_t mask = groups == 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - groups);
  float value = 0.0f;
  for (auto _ : state) {
    value += 1.0f;
    // Touches just the first four bytes of each 64-byte group, in guest byte order; the mask still
    // names the whole group.
    for (int g = 0; g < groups; ++g) vantor::store_and_swap<float>(guest.data() + 64 * g, value);
    shadow.Update(guest.data(), static_cast<std::uint32_t>(mask >> 32), static_cast<std::uint32_t>(mask), false);
    shadow.TakeRequest(false, whole, delta);
    benchmark::DoNotOptimize(delta.data());
    benchmark::DoNotOptimize(whole.data());
  }
  // Counts one item per iteration even with 64 groups, so the rate is in draws, not groups.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ConstantUpdateAndTake)->Arg(1)->Arg(64);

// Fixed answers keep the cost of real target lookups out of the timing: no format is reported
// uncovered, targets have one sample, and the transparency mode passes through unchanged.
class PlainTargets final : public gpu::RenderStateTargets {
 public:
  std::optional<std::string_view> UncoveredFormat(std::uint32_t, std::uint32_t, std::uint32_t) const override {
    return std::nullopt;
  }
  std::uint32_t SampleCount(std::uint32_t) const override { return 1; }
  std::uint32_t TransparencyAntialiasing(std::uint32_t mode, std::uint32_t, std::uint32_t,
                                         std::uint32_t) const override {
    return mode;
  }
};

gpu::RenderStateDraw StandInState() {
  gpu::RenderStateDraw draw;
  auto& w = draw.words;
  w[gpu::kDepthControl] = 0x00700734;
  w[gpu::kBlendControl0] = 0x00010001;
  w[gpu::kColorControl] = 0x87000007;
  w[gpu::kClipControl] = 0x00080000;
  w[gpu::kModeControlSu] = 0x00018000;
  w[gpu::kVteControl] = 0x43F;
  w[gpu::kRbModeControl] = 4;
  w[gpu::kColorMask] = 0xF;
  // Scale and offset pairs as raw float bits: x spans 640 - 640 = 0 to 640 + 640 = 1280, and the
  // negative y scale puts +1 at 0 and -1 at 720.
  w[gpu::kViewportXScale] = std::bit_cast<std::uint32_t>(640.0f);
  w[gpu::kViewportXScale + 1] = std::bit_cast<std::uint32_t>(640.0f);
  w[gpu::kViewportXScale + 2] = std::bit_cast<std::uint32_t>(-360.0f);
  w[gpu::kViewportXScale + 3] = std::bit_cast<std::uint32_t>(360.0f);
  w[gpu::kViewportXScale + 4] = std::bit_cast<std::uint32_t>(1.0f);
  // Packs to 0x02D00500, with the bottom edge in the high half, matching the viewport's extent.
  w[gpu::kScissorBottomRight] = 1280u | (720u << 16);
  w[gpu::kVtxControl] = 4;
  draw.targets[0] = 0x40001000;
  return draw;
}

void RenderStateTranslation(benchmark::State& state) {
  const bool hit = state.range(0) != 0;
  PlainTargets targets;
  // Outlives the loop, so in a hit run the first iteration fills it and later ones repeat the same
  // key.
  gpu::RenderStateCache cache;
  gpu::RenderStateDraw draw = StandInState();
  gpu::DrawRequest request;
  gpu::RenderStateResult result;
  std::uint32_t toggle = 0;
  for (auto _ : state) {
    // Despite its name, toggle counts upward; alternating between two values would soon find both
    // in the cache.
    if (!hit) draw.words[gpu::kBlendRed] = ++toggle;  // a new key every draw
    benchmark::DoNotOptimize(gpu::TranslateRenderState(draw, targets, cache, request, result));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RenderStateTranslation)->ArgName("hit")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();

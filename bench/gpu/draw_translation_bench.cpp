// The per-draw lookups of draw translation: a bound shader's entry and a
// cached vertex layout found in the calling thread's slots, one counted draw
// refusal, and the capture's shader text that a draw formats only when a
// refusal or a record asks for it, on the stand-in title's shaders and
// declaration.
#include <benchmark/benchmark.h>

#include "gpu/d3d/draw_capture.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/d3d/skip_policy.h"
#include "gpu/shaders/guest_shaders.h"
#include "gpu/shaders/shader_cache.h"
#include "gpu/shaders/vertex_layout.h"
#include "ppc_recomp_shared.h"
#include "title_shaders.h"
#include "vantor/function_dispatcher.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace {

using namespace title_shaders;

struct Title {
  vantor::memory::Memory memory;
  vantor::runtime::FunctionDispatcher dispatcher{&memory};
  std::unique_ptr<vantor::runtime::ThreadState> thread;
  std::uint32_t device = 0;
  bool ok = false;
  Title() {
    if (!memory.Initialize()) return;
    const vantor::PPCImageInfo& image = ppc_image_info;
    memory.LookupHeap(image.image_base)
        ->AllocFixed(image.image_base, image.image_size, 0,
                     vantor::memory::kMemoryAllocationReserve | vantor::memory::kMemoryAllocationCommit, 0);
    if (!dispatcher.RegisterImage(image)) return;
    vantor::runtime::FunctionDispatcher::SetActive(&dispatcher);
    thread = std::make_unique<vantor::runtime::ThreadState>(&memory, 1, 0x70000000);
    vantor::runtime::ThreadState::Bind(thread.get());
    device = memory.SystemHeapAlloc(24576, 128);
    vantor::store_and_swap<std::uint32_t>(memory.TranslateVirtual(device + gpu::kDeviceDeclaration), kDeclaration);
    *memory.TranslateVirtual(device + gpu::kDeviceStrides) = 5;
    gpu::LoadShaderCache(gpu::kShaderBackendVulkan);
    PPCContext ctx{};
    ctx.r1.u64 = 0x70000000;
    sub_82010900(ctx, memory.virtual_membase());
    ok = gpu::EnsureInlineAreas();
  }
};

Title& TheTitle() {
  static Title title;
  return title;
}

void FindShaderEntrySlotHit(benchmark::State& state) {
  Title& title = TheTitle();
  if (!title.ok) return state.SkipWithError("stand-in title");
  for (auto _ : state) {
    benchmark::DoNotOptimize(gpu::FindShaderEntry(title.memory.virtual_membase(), kVertexObject, 1));
  }
}
BENCHMARK(FindShaderEntrySlotHit);

void BuildVertexLayoutSlotHit(benchmark::State& state) {
  Title& title = TheTitle();
  if (!title.ok) return state.SkipWithError("stand-in title");
  auto entry = gpu::FindShaderEntry(title.memory.virtual_membase(), kVertexObject, 1);
  if (entry == nullptr) return state.SkipWithError("no vertex shader entry");
  entry->Identify();
  PPCContext scratch{};
  scratch.r1.u64 = 0x70000000;
  gpu::ShaderPackageEntry* identified = entry->package_entry;
  std::uint32_t candidates = 0, differing = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gpu::BuildVertexLayout(scratch, title.memory.virtual_membase(), title.device,
                                                    entry.get(), entry->microcode, false, identified, candidates,
                                                    differing));
  }
}
BENCHMARK(BuildVertexLayoutSlotHit);

void CountSkipReason(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gpu::CountSkipReason("uncovered-rb_colorcontrol.alpha_test"));
}
BENCHMARK(CountSkipReason);

// What every draw paid when its shader text was formatted whether or not
// anything read it; a draw without records now leaves it unformatted.
void DescribeCaptureShadersOfADraw(benchmark::State& state) {
  Title& title = TheTitle();
  if (!title.ok) return state.SkipWithError("stand-in title");
  gpu::DrawCapture capture;
  capture.vertex_object = kVertexObject;
  capture.vertex_entry = gpu::FindShaderEntry(title.memory.virtual_membase(), kVertexObject, 1);
  if (capture.vertex_entry == nullptr) return state.SkipWithError("no vertex shader entry");
  capture.vertex_entry->Identify();
  capture.vertex_package = capture.vertex_entry->package_entry;
  PPCContext scratch{};
  scratch.r1.u64 = 0x70000000;
  std::uint32_t candidates = 0, differing = 0;
  capture.layout = gpu::BuildVertexLayout(scratch, title.memory.virtual_membase(), title.device,
                                          capture.vertex_entry.get(), capture.vertex_entry->microcode, false,
                                          capture.vertex_package, candidates, differing);
  for (auto _ : state) benchmark::DoNotOptimize(gpu::DescribeCaptureShaders(capture));
}
BENCHMARK(DescribeCaptureShadersOfADraw);

// A draw that needs no text: the lazy text is made and never read.
void UnreadLazyShaderText(benchmark::State& state) {
  gpu::DrawCapture capture;
  for (auto _ : state) {
    gpu::LazyShaderText text(capture);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(UnreadLazyShaderText);

}  // namespace

BENCHMARK_MAIN();

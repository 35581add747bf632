// CPU time per draw on the software Direct3D 12 device: 10,000 draws of one
// pipeline with changing vertex constants, through Backend::Draw and an idle
// wait, against the same commands recorded directly on the device (state
// bound once, a root constant buffer and DrawIndexedInstanced per draw, one
// submission and wait).
//
// Run by hand: build/bench/bin/gpu_d3d12_draw_bench
// Measured figures are in the closing note at the end of this file.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "d3d12/software.h"
#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/state.h"
#include "gpu/host/failure_channel.h"
#include "stand_in_dxbc.h"

namespace {

constexpr int kDraws = 10000;
constexpr std::uint32_t kTarget = 1;

std::shared_ptr<const std::vector<std::uint8_t>> Module(const std::string& text) {
  return std::make_shared<const std::vector<std::uint8_t>>(StandInDxbcText(text));
}

gpu::DrawRequest Request(std::uint64_t version) {
  gpu::DrawRequest r;
  r.vertex_shader.name = "vs-00000010";
  r.vertex_shader.module = Module("stage=vertex variant=0 vs-00000010");
  r.pixel_shader.name = "ps-00000020";
  r.pixel_shader.module = Module("stage=pixel variant=0 ps-00000020");
  r.vertex_elements = std::make_shared<const std::vector<gpu::VertexElement>>(
      std::vector<gpu::VertexElement>{{"POSITION", 0, 6, 0, 0}});
  gpu::DrawStream stream;
  stream.inline_bytes.assign(36, 0);
  stream.stride = 12;
  r.streams.push_back(std::move(stream));
  r.inline_indices = {0, 0, 1, 0, 2, 0};
  r.index_count = 3;
  r.color_surface_key = kTarget;
  r.viewport = {0.0f, 0.0f, 64.0f, 64.0f, 0.0f, 1.0f};
  r.scissor = {0, 0, 64, 64};
  r.report = 0;
  r.vertex_constants.assign(4096, static_cast<std::uint8_t>(version));
  r.vertex_constant_version = version;
  return r;
}

struct Device {
  Device() {
    d3d12::software::ResetProfile();
    backend = std::make_unique<gpu::d3d12::Backend>(std::make_shared<gpu::FailureChannel>());
    std::string report;
    backend->Initialize(report, gpu::RenderMode{});
    backend->CreateSurface(gpu::SurfaceDescription{kTarget, 64, 64, 0x86, 1, 0}, report);
    std::uint64_t sequence = 0;
    backend->Draw(Request(1), sequence, report);  // the pipeline and the draw layer
    backend->WaitIdle(report);
  }
  ~Device() {
    std::string report;
    backend->WaitIdle(report);
    backend->Release(report);
  }
  std::unique_ptr<gpu::d3d12::Backend> backend;
};

void BackendDraws(benchmark::State& bench) {
  Device device;
  std::vector<gpu::DrawRequest> requests;
  for (int i = 0; i < kDraws; ++i) requests.push_back(Request(static_cast<std::uint64_t>(i) + 2));
  std::string report;
  for (auto _ : bench) {
    for (const gpu::DrawRequest& r : requests) {
      std::uint64_t sequence = 0;
      if (!device.backend->Draw(r, sequence, report)) bench.SkipWithError(report.c_str());
    }
    device.backend->WaitIdle(report);
    d3d12::software::ClearDrawLog();
  }
  bench.counters["us_per_draw"] = benchmark::Counter(static_cast<double>(bench.iterations()) * kDraws,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BareDraws(benchmark::State& bench) {
  Device device;
  gpu::d3d12::State& s = device.backend->state();
  ID3D12Device* d3d = s.device->d3d12Device();
  ID3D12CommandAllocator* allocator = nullptr;
  d3d->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator));
  ID3D12GraphicsCommandList* list = nullptr;
  d3d->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr, IID_PPV_ARGS(&list));
  list->Close();
  // One upload buffer: geometry, pixel constants, block, then every draw's vertex constants.
  const UINT64 bytes = 8192 + UINT64{kDraws} * 4096;
  const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_UPLOAD, 0, 0, 1, 1};
  const D3D12_RESOURCE_DESC desc{D3D12_RESOURCE_DIMENSION_BUFFER, 0, bytes, 1, 1, 1, DXGI_FORMAT_UNKNOWN, {1, 0},
                                 D3D12_TEXTURE_LAYOUT_ROW_MAJOR, D3D12_RESOURCE_FLAG_NONE};
  ID3D12Resource* upload = nullptr;
  d3d->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                               IID_PPV_ARGS(&upload));
  const D3D12_GPU_VIRTUAL_ADDRESS base = upload->GetGPUVirtualAddress();
  ID3D12PipelineState* pipeline = static_cast<ID3D12PipelineState*>(s.pipeline_map.begin()->second.get());
  gpu::d3d12::Surface& target = s.surfaces.at(kTarget);
  const D3D12_CPU_DESCRIPTOR_HANDLE view = target.view_heap->GetCPUDescriptorHandleForHeapStart();
  ID3D12Fence* fence = s.fence->d3d12Fence();
  for (auto _ : bench) {
    allocator->Reset();
    list->Reset(allocator, nullptr);
    list->SetPipelineState(pipeline);
    list->OMSetRenderTargets(1, &view, 0, nullptr);
    const D3D12_VIEWPORT viewport{0, 0, 64, 64, 0, 1};
    const D3D12_RECT scissor{0, 0, 64, 64};
    list->RSSetViewports(1, &viewport);
    list->RSSetScissorRects(1, &scissor);
    list->SetGraphicsRootSignature(s.draw_root.Get());
    ID3D12DescriptorHeap* heaps[] = {s.view_heap.Get(), s.sampler_heap.Get()};
    list->SetDescriptorHeaps(2, heaps);
    for (UINT table = 0; table < 3; ++table) {
      list->SetGraphicsRootDescriptorTable(table, s.view_heap->GetGPUDescriptorHandleForHeapStart());
    }
    list->SetGraphicsRootDescriptorTable(3, s.sampler_heap->GetGPUDescriptorHandleForHeapStart());
    list->SetGraphicsRootConstantBufferView(5, base + 4096);
    list->SetGraphicsRootConstantBufferView(6, base + 4096);
    const D3D12_VERTEX_BUFFER_VIEW vertices{base, 36, 12};
    const D3D12_INDEX_BUFFER_VIEW indices{base + 256, 6, DXGI_FORMAT_R16_UINT};
    list->IASetVertexBuffers(0, 1, &vertices);
    list->IASetIndexBuffer(&indices);
    list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    for (int i = 0; i < kDraws; ++i) {
      list->SetGraphicsRootConstantBufferView(4, base + 8192 + UINT64(i) * 4096);
      list->DrawIndexedInstanced(3, 1, 0, 0, 0);
    }
    list->Close();
    ID3D12CommandList* lists[] = {list};
    s.queue->d3d12Queue()->ExecuteCommandLists(1, lists);
    const UINT64 value = s.fence->fenceValue++;
    s.queue->d3d12Queue()->Signal(fence, value);
    fence->SetEventOnCompletion(value, s.fence->fenceEvent());
    WaitForSingleObject(s.fence->fenceEvent(), 0xFFFFFFFFu);
    d3d12::software::ClearDrawLog();
  }
  bench.counters["us_per_draw"] = benchmark::Counter(static_cast<double>(bench.iterations()) * kDraws,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  upload->Release();
  list->Release();
  allocator->Release();
}

BENCHMARK(BareDraws)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BackendDraws)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

// Closing note. Measured on the development machine (software Direct3D 12
// device, bench preset, machine shared with other builds, load about 17), CPU
// time of the recording thread per draw, two runs each:
//   BareDraws      3.7 to 3.9 us per draw
//   BackendDraws   12.5 to 12.7 us per draw
// The backend takes about 3.3 times the bare recording's CPU per draw. The bare
// figure is mostly the software device's own recording (each command is kept
// as a closure with the objects it names); the rest of the backend's share is
// what the bare program does not do: the target and pipeline lookups with the
// pipeline key hashed per draw, the constant merge and the 8.5 KiB upload of
// constants and binding block per draw, the comparisons of the cached state,
// and the batch's operation count that closes a batch every 2048 draws.

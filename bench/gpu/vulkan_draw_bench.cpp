// CPU time per draw on lavapipe: 10,000 draws of one pipeline with changing
// vertex constants, through Backend::Draw and CloseFrame, against a bare
// recording of the same draws on the same device (pipeline bound once, push
// constants and vkCmdDrawIndexed per draw, one submission and wait).
//
// Run by hand: build/bench/bin/gpu_vulkan_draw_bench
// Measured figures are in the closing note at the end of this file.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gpu/host/failure_channel.h"
#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/graphics_pipeline.h"
#include "gpu/vulkan/state.h"
#include "support/shader_file.h"
#include "vantor/thread.h"

namespace {

constexpr int kDraws = 10000;
constexpr std::uint32_t kTarget = 0x1000;

std::shared_ptr<const std::vector<std::uint8_t>> Shader(const char* name) {
  return gpu::vulkan::test::ReadShaderFile(QUENMARK_BENCH_SHADERS, name);
}

struct Vertex {
  float position[3];
  std::uint8_t color[4];
  float uv[2];
};

// One triangle of the probe shader (no descriptors), unversioned vertex constants.
gpu::DrawRequest Request() {
  gpu::DrawRequest r;
  r.vertex_shader.name = "draw.vert";
  r.vertex_shader.package_kind = 1;
  r.vertex_shader.module = Shader("draw.vert.spv");
  r.pixel_shader.name = "probe.frag";
  r.pixel_shader.package_kind = 1;
  r.pixel_shader.module = Shader("probe.frag.spv");
  r.vertex_elements = std::make_shared<const std::vector<gpu::VertexElement>>(
      std::vector<gpu::VertexElement>{{"POSITION", 0, 6, 0, 0}, {"COLOR", 0, 28, 0, 12}, {"TEXCOORD", 0, 16, 0, 16}});
  const Vertex vertices[3] = {{{0, 0.5f, 0}, {255, 255, 255, 255}, {0, 0}},
                              {{0.5f, -0.5f, 0}, {255, 255, 255, 255}, {0, 0}},
                              {{-0.5f, -0.5f, 0}, {255, 255, 255, 255}, {0, 0}}};
  gpu::DrawStream stream;
  stream.stride = sizeof(Vertex);
  stream.inline_bytes.assign(reinterpret_cast<const std::uint8_t*>(vertices),
                             reinterpret_cast<const std::uint8_t*>(vertices) + sizeof vertices);
  r.streams.push_back(std::move(stream));
  const std::uint16_t indices[3] = {0, 1, 2};
  r.inline_indices.assign(reinterpret_cast<const std::uint8_t*>(indices),
                          reinterpret_cast<const std::uint8_t*>(indices) + 6);
  r.index_count = 3;
  r.vertex_constants.resize(4096);
  r.pixel_constants.resize(4096);
  r.color_surface_key = kTarget;
  r.blend_control = 0x00010001;
  r.color_write_mask = 0xF;
  r.viewport = {0, 0, 64, 64, 0, 1};
  r.scissor = {0, 0, 64, 64};
  return r;
}

// A backend with its 64x64 target and the pipeline made by one first draw.
struct Fixture {
  std::unique_ptr<gpu::vulkan::Backend> backend;
  gpu::DrawRequest request = Request();
  gpu::DrawRequest buffered;
  std::string error;
  Fixture() {
    setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    backend = std::make_unique<gpu::vulkan::Backend>(std::make_shared<gpu::FailureChannel>());
    gpu::RenderMode mode;
    mode.api = 1;
    std::string report;
    gpu::SurfaceDescription target{kTarget, 64, 64, 6, 1, 0};
    std::uint64_t sequence = 0;
    if (!backend->Initialize(report, mode) || !backend->CreateSurface(target, report) ||
        !backend->Draw(request, sequence, report) || !backend->WaitIdle(report)) {
      error = report;
      return;
    }
    // The backend's draws read their vertices and indices from one host
    // buffer, as the bare draws do.
    gpu::BufferUpload geometry;
    geometry.key = 1;
    geometry.version = 1;
    geometry.size = 1024;
    std::vector<std::uint8_t> bytes(1024);
    std::memcpy(bytes.data(), request.streams[0].inline_bytes.data(), request.streams[0].inline_bytes.size());
    std::memcpy(bytes.data() + 512, request.inline_indices.data(), 6);
    geometry.ranges.push_back({0, std::move(bytes)});
    if (!backend->UploadBuffer(geometry, report)) error = report;
    buffered = Request();
    buffered.streams[0].buffer_key = 1;
    buffered.streams[0].offset = 0;
    buffered.streams[0].length = 512;
    buffered.index_buffer_key = 1;
    buffered.index_offset = 512;
  }
  ~Fixture() {
    std::string report;
    backend->WaitIdle(report);
  }
};

void BackendDraws(benchmark::State& bench) {
  Fixture fixture;
  if (!fixture.error.empty()) {
    bench.SkipWithError(fixture.error.c_str());
    return;
  }
  gpu::vulkan::Backend& backend = *fixture.backend;
  gpu::DrawRequest& request = fixture.buffered;
  std::string report;
  // From here on the vertex constants change by one register per draw, as
  // delta runs under a new version; the pixel constants keep theirs.
  request.vertex_constants.clear();
  request.pixel_constants.clear();
  request.pixel_constant_version = 1;
  request.vertex_constant_deltas.resize(4 + 16);
  const std::uint16_t run[2] = {0, 1};
  std::memcpy(request.vertex_constant_deltas.data(), run, sizeof run);
  std::uint64_t version = 1;
  for (auto _ : bench) {
    for (int i = 0; i < kDraws; ++i) {
      const float offset = static_cast<float>(i % 100) / 1000.0f;
      const float row[4] = {1, 0, 0, offset};
      std::memcpy(request.vertex_constant_deltas.data() + 4, row, sizeof row);
      request.vertex_constant_version = ++version;
      std::uint64_t sequence = 0;
      if (!backend.Draw(request, sequence, report)) {
        bench.SkipWithError(report.c_str());
        return;
      }
    }
    std::shared_ptr<vantor::thread::Event> frame_end = vantor::thread::Event::CreateManualResetEvent(false);
    std::uint64_t target = 0;
    if (!backend.CloseFrame(frame_end, target, report) || !backend.WaitIdle(report)) {
      bench.SkipWithError(report.c_str());
      return;
    }
  }
  bench.counters["us_per_draw"] = benchmark::Counter(static_cast<double>(bench.iterations()) * kDraws,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BareDraws(benchmark::State& bench) {
  Fixture fixture;
  if (!fixture.error.empty()) {
    bench.SkipWithError(fixture.error.c_str());
    return;
  }
  gpu::vulkan::State& s = fixture.backend->state();
  const VkDevice device = s.device->vkDevice();
  const auto pipeline = std::static_pointer_cast<gpu::vulkan::GraphicsPipeline>(s.draw_pipelines.begin()->second);
  const zuzir::RenderFramebuffer& framebuffer = *s.surfaces.at(kTarget).framebuffer;
  // Vertices, indices and one 4 KiB constant block per draw in one mapped buffer.
  const VkDeviceSize constants_at = 4096;
  const VkDeviceSize bytes = constants_at + VkDeviceSize{kDraws} * 4096;
  std::shared_ptr<gpu::vulkan::VmaBuffer> buffer;
  gpu::vulkan::CreateVmaBuffer(s.Allocator(), bytes, 0x200D1, VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
                               buffer);
  auto* mapped = static_cast<std::uint8_t*>(buffer->mapped);
  std::memcpy(mapped, fixture.request.streams[0].inline_bytes.data(), fixture.request.streams[0].inline_bytes.size());
  std::memcpy(mapped + 512, fixture.request.inline_indices.data(), 6);
  VkBufferDeviceAddressInfo address_info{};
  address_info.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
  address_info.buffer = buffer->buffer;
  const VkDeviceAddress address = vkGetBufferDeviceAddress(device, &address_info);
  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = s.device->queueFamilyIndex();
  VkCommandPool pool = VK_NULL_HANDLE;
  vkCreateCommandPool(device, &pool_info, nullptr, &pool);
  VkCommandBufferAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate.commandPool = pool;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(device, &allocate, &commands);
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  VkFence fence = VK_NULL_HANDLE;
  vkCreateFence(device, &fence_info, nullptr, &fence);

  for (auto _ : bench) {
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands, &begin);
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = framebuffer.renderPass;
    pass.framebuffer = framebuffer.framebuffer;
    pass.renderArea = {{0, 0}, {64, 64}};
    vkCmdBeginRenderPass(commands, &pass, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->pipeline);
    const VkViewport viewport{0, 0, 64, 64, 0, 1};
    const VkRect2D scissor{{0, 0}, {64, 64}};
    const float blend[4] = {};
    vkCmdSetViewport(commands, 0, 1, &viewport);
    vkCmdSetScissor(commands, 0, 1, &scissor);
    vkCmdSetBlendConstants(commands, blend);
    vkCmdSetStencilReference(commands, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    vkCmdSetPrimitiveTopologyEXT(commands, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    const VkDeviceSize offset = 0, stride = sizeof(Vertex);
    vkCmdBindVertexBuffers2EXT(commands, 0, 1, &buffer->buffer, &offset, nullptr, &stride);
    vkCmdBindIndexBuffer(commands, buffer->buffer, 512, VK_INDEX_TYPE_UINT16);
    for (int i = 0; i < kDraws; ++i) {
      const VkDeviceSize at = constants_at + VkDeviceSize{static_cast<std::uint32_t>(i)} * 4096;
      const float row[4] = {1, 0, 0, static_cast<float>(i % 100) / 1000.0f};
      std::memcpy(mapped + at, row, sizeof row);
      const std::uint64_t push[3] = {address + at, address + at, address + at};
      vkCmdPushConstants(commands, s.draw_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                         sizeof push, push);
      vkCmdDrawIndexed(commands, 3, 1, 0, 0, 0);
    }
    vkCmdEndRenderPass(commands);
    vkEndCommandBuffer(commands);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    {
      std::lock_guard lock(s.queue->mutex());
      vkQueueSubmit(s.queue->vkQueue(), 1, &submit, fence);
    }
    vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
    vkResetFences(device, 1, &fence);
  }
  bench.counters["us_per_draw"] = benchmark::Counter(static_cast<double>(bench.iterations()) * kDraws,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  vkDestroyFence(device, fence, nullptr);
  vkDestroyCommandPool(device, pool, nullptr);
}

BENCHMARK(BareDraws)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BackendDraws)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

// Closing note. Measured on the development machine (lavapipe, llvmpipe 256
// bits, bench preset, machine shared with other builds), CPU time of the
// recording thread per draw, two runs each:
//   BareDraws      0.44 to 0.47 us per draw (0.49 to 0.51 us with inline geometry)
//   BackendDraws   3.16 us per draw with buffer geometry; 4.2 to 4.4 us when every
//                  draw brings inline vertices and indices (its vertex and index
//                  bindings then change each draw and are recorded again)
// The backend takes about 7 times the bare recording's CPU per draw (about 9
// with inline geometry); the wall time per frame of 10,000 draws is close
// (103 to 117 ms against 100 to 121 ms), lavapipe's execution dominating. The
// difference is what the bare program does not do: the target and pipeline
// lookups with the pipeline key hashed per draw, the constant merge and the
// 4.5 KiB upload of constants and binding block per draw, the descriptor
// content lookup, the comparisons of the dynamic state, and the batch's
// operation count that closes a batch every 2048 draws.

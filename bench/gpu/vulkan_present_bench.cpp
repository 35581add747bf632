// Frames per second of Stage and Present on lavapipe under a private X
// server: a 1280x720 slot into a 1280x720 window with effects off and with
// FSR, against a bare program that blits the same image into the same
// swapchain and presents it (acquire, one blit, one submission, present).
// Both present without vsync, so the figures are the CPU and lavapipe cost.
//
// Run by hand: build/bench/bin/gpu_vulkan_present_bench
// Measured figures are in the closing note at the end of this file.

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../tests/standins/vantorruntime/xvfb_display.h"
#include "gpu/host/failure_channel.h"
#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/state.h"
#include "platform/window.h"

namespace {

constexpr std::uint32_t kSlot = 0x100;

struct Fixture {
  vantor::test::XvfbDisplay display{"1600x1200x24"};
  SDL_Window* window = nullptr;
  std::unique_ptr<gpu::vulkan::Backend> backend;
  std::string error;
  explicit Fixture(std::uint8_t effect) {
    setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    if (!display.ok() || SDL_Init(SDL_INIT_VIDEO) != 0) {
      error = "no X server";
      return;
    }
    window = SDL_CreateWindow("bench", 0, 0, 1280, 720, SDL_WINDOW_SHOWN);
    backend = std::make_unique<gpu::vulkan::Backend>(std::make_shared<gpu::FailureChannel>());
    gpu::RenderMode mode;
    mode.api = 1;
    gpu::PresentOptions options;
    options.vsync = false;
    options.present_effect = effect;
    gpu::SurfaceDescription slot{kSlot, 1280, 720, 6, 1, 0};
    gpu::ClearRequest clear;
    clear.color_keys[0] = kSlot;
    clear.clear_color = 1;
    clear.color = {0.25f, 0.5f, 0.75f, 1.0f};
    std::uint64_t sequence = 0;
    std::string report;
    const auto native = quenmark::platform::MakeNativeWindow(quenmark::platform::HandleOfSdlWindow(window));
    if (!backend->Initialize(report, mode) || !backend->Attach(native, report, options) ||
        !backend->CreateSurface(slot, report) || !backend->Clear(clear, sequence, report) || !Frame(report)) {
      error = report;
    }
  }
  bool Frame(std::string& report) {
    std::int32_t slot = -1;
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0, height = 0;
    return backend->Stage(kSlot, slot, report) &&
           backend->Present(static_cast<std::uint32_t>(slot), false, pixels, width, height, report, nullptr);
  }
  ~Fixture() {
    std::string report;
    if (backend) {
      backend->Detach(report);
      backend->Release(report);
    }
    backend.reset();
    if (window != nullptr) SDL_DestroyWindow(window);
    SDL_Quit();
  }
};

void BackendPresents(benchmark::State& bench, std::uint8_t effect) {
  Fixture fixture(effect);
  if (!fixture.error.empty()) {
    bench.SkipWithError(fixture.error.c_str());
    return;
  }
  std::string report;
  for (auto _ : bench) {
    if (!fixture.Frame(report)) {
      bench.SkipWithError(report.c_str());
      return;
    }
  }
  bench.counters["fps"] = benchmark::Counter(static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
}

void BarePresents(benchmark::State& bench) {
  Fixture fixture(0);
  if (!fixture.error.empty()) {
    bench.SkipWithError(fixture.error.c_str());
    return;
  }
  std::string report;
  fixture.backend->WaitIdle(report);
  gpu::vulkan::State& s = fixture.backend->state();
  const VkDevice device = s.device->vkDevice();
  const VkImage source = s.surfaces.at(kSlot).texture->image;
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
  VkFence acquired = VK_NULL_HANDLE, done = VK_NULL_HANDLE;
  vkCreateFence(device, &fence_info, nullptr, &acquired);
  vkCreateFence(device, &fence_info, nullptr, &done);
  const auto barrier = [&](VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags source_access,
                           VkAccessFlags destination_access) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = source_access;
    b.dstAccessMask = destination_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
  };
  // The source stays in the layout the backend's last stage left it in.
  const auto source_layout = static_cast<VkImageLayout>(s.surfaces.at(kSlot).sync.layout);
  for (auto _ : bench) {
    std::uint32_t index = 0;
    vkAcquireNextImageKHR(device, s.swapchain, UINT64_MAX, VK_NULL_HANDLE, acquired, &index);
    vkWaitForFences(device, 1, &acquired, VK_TRUE, UINT64_MAX);
    vkResetFences(device, 1, &acquired);
    const VkImage target = s.swapchain_images[index].image;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands, &begin);
    barrier(target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[1] = {1280, 720, 1};
    blit.dstSubresource = blit.srcSubresource;
    blit.dstOffsets[1] = {static_cast<std::int32_t>(s.swapchain_width), static_cast<std::int32_t>(s.swapchain_height),
                          1};
    vkCmdBlitImage(commands, source, source_layout, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
                   VK_FILTER_LINEAR);
    barrier(target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
            VK_ACCESS_TRANSFER_WRITE_BIT, 0);
    vkEndCommandBuffer(commands);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &s.swapchain_images[index].render_finished;
    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &s.swapchain_images[index].render_finished;
    present.swapchainCount = 1;
    present.pSwapchains = &s.swapchain;
    present.pImageIndices = &index;
    {
      std::lock_guard lock(s.queue->mutex());
      vkQueueSubmit(s.queue->vkQueue(), 1, &submit, done);
      vkQueuePresentKHR(s.queue->vkQueue(), &present);
    }
    vkWaitForFences(device, 1, &done, VK_TRUE, UINT64_MAX);
    vkResetFences(device, 1, &done);
  }
  bench.counters["fps"] = benchmark::Counter(static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
  vkQueueWaitIdle(s.queue->vkQueue());
  vkDestroyFence(device, acquired, nullptr);
  vkDestroyFence(device, done, nullptr);
  vkDestroyCommandPool(device, pool, nullptr);
}

BENCHMARK(BarePresents)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK_CAPTURE(BackendPresents, effects_off, std::uint8_t{0})->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK_CAPTURE(BackendPresents, fsr, std::uint8_t{2})->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Closing note. Measured on the development machine (lavapipe, llvmpipe 256
// bits, bench preset, under Xvfb, machine shared with other builds), wall time
// per frame, two runs:
//   BarePresents               8.4 to 9.2 ms (109 to 120 frames per second)
//   BackendPresents/effects_off 12.5 to 12.7 ms (79 to 80 frames per second)
//   BackendPresents/fsr        19.7 to 26.5 ms (38 to 51 frames per second)
// Effects off runs at about 0.7 of the bare program's rate; FSR at about 0.4.
// The backend does what the bare program leaves out: the staging copy of the
// slot (its own submission, as Present closes the frame's batch before it
// acquires), the acquire waited on the processor, the 4 KiB ramp upload, and
// a full-screen pass of four ramped taps per pixel instead of a blit; FSR adds
// the gamma pass, the twelve-tap upscale and the sharpening pass. Only the
// queue-idle retirement runs here: lavapipe offers no swapchain_maintenance1.

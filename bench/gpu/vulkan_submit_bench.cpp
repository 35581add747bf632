// Submit-to-completion of one empty batch on lavapipe: through the Vulkan
// backend (OpenBatch, CloseBatch with SubmitList, the completion worker's
// WaitFor) against a bare program that records an empty command buffer,
// submits it with vkQueueSubmit and waits with vkWaitForFences.
//
// Run by hand: build/bench/bin/gpu_vulkan_submit_bench
// Measured on the development machine (lavapipe, llvmpipe 256 bits, bench
// preset, machine shared with other builds; median wall time of 3 runs):
//   BareSubmitWait      40.3 us per batch (14.7 us CPU); a second run 44.4 us
//   BackendEmptyBatch   58.8 us per batch (20.5 us CPU); a second run 56.7 us
// The backend takes about 1.3 to 1.5 times the bare path. The difference is the
// hand-over to the completion thread (its fence wait, then the condition
// variable that wakes the owner thread waiting in WaitFor) and the batch
// bookkeeping (command-list and fence pools, the failure-channel lock).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "gpu/host/failure_channel.h"
#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/state.h"

namespace {

void PinLavapipe() {
  setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
}

void BackendEmptyBatch(benchmark::State& bench) {
  PinLavapipe();
  gpu::RenderMode mode;
  mode.api = 1;
  gpu::vulkan::Backend backend(std::make_shared<gpu::FailureChannel>());
  std::string report;
  if (!backend.Initialize(report, mode)) {
    bench.SkipWithError(report.c_str());
    return;
  }
  gpu::vulkan::State& state = backend.state();
  for (auto _ : bench) {
    const char* reason = nullptr;
    VkResult result = VK_SUCCESS;
    if (!state.OpenBatch(reason, result) || !state.CloseBatch(reason, result) ||
        !state.completion->WaitFor(state.next_sequence - 1, 5000)) {
      bench.SkipWithError(reason != nullptr ? reason : "wait");
      break;
    }
  }
  backend.WaitIdle(report);
}

void BareSubmitWait(benchmark::State& bench) {
  PinLavapipe();
  if (volkInitialize() != VK_SUCCESS) {
    bench.SkipWithError("no Vulkan loader");
    return;
  }
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.apiVersion = VK_API_VERSION_1_2;
  VkInstanceCreateInfo instance_info{};
  instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instance_info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  vkCreateInstance(&instance_info, nullptr, &instance);
  volkLoadInstance(instance);
  std::uint32_t count = 1;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  vkEnumeratePhysicalDevices(instance, &count, &physical);
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkDeviceCreateInfo device_info{};
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  VkDevice device = VK_NULL_HANDLE;
  vkCreateDevice(physical, &device_info, nullptr, &device);
  volkLoadDevice(device);
  VkQueue queue = VK_NULL_HANDLE;
  vkGetDeviceQueue(device, 0, 0, &queue);
  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  VkCommandPool pool = VK_NULL_HANDLE;
  vkCreateCommandPool(device, &pool_info, nullptr, &pool);
  VkCommandBufferAllocateInfo buffer_info{};
  buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  buffer_info.commandPool = pool;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer_info.commandBufferCount = 1;
  VkCommandBuffer buffer = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(device, &buffer_info, &buffer);
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  VkFence fence = VK_NULL_HANDLE;
  vkCreateFence(device, &fence_info, nullptr, &fence);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &buffer;
  for (auto _ : bench) {
    vkBeginCommandBuffer(buffer, &begin);
    vkEndCommandBuffer(buffer);
    vkQueueSubmit(queue, 1, &submit, fence);
    vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
    vkResetFences(device, 1, &fence);
  }
  vkDestroyFence(device, fence, nullptr);
  vkDestroyCommandPool(device, pool, nullptr);
  vkDestroyDevice(device, nullptr);
  vkDestroyInstance(instance, nullptr);
}

BENCHMARK(BareSubmitWait)->Unit(benchmark::kMicrosecond);
BENCHMARK(BackendEmptyBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The release of the graphics, UI and output groups of the state: the
// fallback images and views, the pipeline maps and the layouts.

#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
// Also serves as the cleanup path of a failed EnsureGraphics, so it has to cope with a group that
// is only partly made.
void State::ReleaseGraphics() {
  const VkDevice vk = device ? device->vkDevice() : VK_NULL_HANDLE;
  for (VkImageView& view : fallback_views) {
    // A descriptor group naming a destroyed view is written whole next time.
    if (view != VK_NULL_HANDLE) view_generation.fetch_add(1);
    DestroyHandle(vk, view, vkDestroyImageView);
  }
  fallback_2d.reset();
  fallback_3d.reset();
  fallback_cube.reset();
  fallback_ready = 0;
  // The pipeline maps are emptied before the layouts they were built with are destroyed further
  // down.
  draw_pipelines.clear();
  pipeline_descs.clear();
  pipeline_origins.clear();
  pipeline_worlds.clear();
  pipeline_create_us.clear();
  resolve_pipelines.clear();
  DestroyHandle(vk, draw_layout, vkDestroyPipelineLayout);
  DestroyHandle(vk, resolve_layout, vkDestroyPipelineLayout);
  for (VkDescriptorSetLayout& layout : draw_set_layouts) DestroyHandle(vk, layout, vkDestroyDescriptorSetLayout);
  DestroyHandle(vk, resolve_set_layout, vkDestroyDescriptorSetLayout);
}

void State::ReleaseUi() {
  const VkDevice vk = device ? device->vkDevice() : VK_NULL_HANDLE;
  ui_textures.clear();
  retired_ui_textures.clear();
  // Assigning a fresh value drops whatever the last UI frame still held, ahead of the pipeline and
  // layouts below.
  ui_frame = UiFrame{};
  ui_pipeline.reset();
  DestroyHandle(vk, ui_layout, vkDestroyPipelineLayout);
  DestroyHandle(vk, ui_set_layout, vkDestroyDescriptorSetLayout);
  DestroyHandle(vk, ui_sampler, vkDestroySampler);
}

void State::DetachPresentation() {
  const VkDevice vk = device ? device->vkDevice() : VK_NULL_HANDLE;
  DestroyHandle(vk, acquire_fence, vkDestroyFence);
  stage_slots = {};
  output_targets = {};
  output_pipelines.clear();
  // These are bare Vulkan handles, which clearing the map would leak, so they are destroyed one by
  // one first. The graphics pipelines above need only the clear.
  for (auto& [name, pipeline] : output_compute_pipelines) DestroyHandle(vk, pipeline, vkDestroyPipeline);
  output_compute_pipelines.clear();
  for (VkPipelineLayout& layout : output_layouts) DestroyHandle(vk, layout, vkDestroyPipelineLayout);
  for (VkDescriptorSetLayout& layout : output_set_layouts) DestroyHandle(vk, layout, vkDestroyDescriptorSetLayout);
  // A surface belongs to the instance and not to the device, so this needs a live interface and a
  // loaded entry point. The handle is forgotten below in either case.
  if (surface != VK_NULL_HANDLE && interface && vkDestroySurfaceKHR != nullptr) {
    vkDestroySurfaceKHR(interface->instance(), surface, nullptr);
  }
  surface = VK_NULL_HANDLE;
  // Window and loss flag are reset along with the surface they describe, so a later attachment
  // starts clean.
  window = {};
  surface_lost = 0;
}

}  // namespace gpu::vulkan

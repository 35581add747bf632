// The graphics layouts of the draws (four descriptor-set layouts and the
// pipeline layout with 24 bytes of push constants), the vertex locations of the
// shader package and the pipeline factory, made once per device.

#include <fmt/format.h>

#include "gpu/shaders/shader_package.h"
#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/graphics_pipeline.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"
#include "gpu/vulkan/vertex_locations.h"

namespace gpu::vulkan {

// draw_layout doubles as the done marker because it is the last handle made here and the only one
// tested on entry. A call that failed earlier therefore runs the whole sequence again, feature
// query included.
bool State::EnsureGraphics(std::string& report) {
  if (draw_layout != VK_NULL_HANDLE) return true;
  VkPhysicalDeviceCustomBorderColorFeaturesEXT border{};
  border.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT;
  VkPhysicalDeviceExtendedDynamicStateFeaturesEXT dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT;
  // The three structures form one chain, features to dynamic to border, so the single query below
  // fills them all.
  dynamic.pNext = &border;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features.pNext = &dynamic;
  vkGetPhysicalDeviceFeatures2(device->physicalDevice(), &features);
  // Custom border colours are optional: the result is only recorded, and all three conditions must
  // hold. Extended dynamic state, tested next, is a hard requirement.
  custom_border_color =
      border.customBorderColors && border.customBorderColorWithoutFormat && device->customBorderColor();
  // The entry points are function pointers that stay null when the extension was not loaded, so a
  // reported feature alone is not enough to call them.
  if (!dynamic.extendedDynamicState || vkCmdBindVertexBuffers2EXT == nullptr ||
      vkCmdSetPrimitiveTopologyEXT == nullptr) {
    return WriteRefusal(report, "native-vulkan-extended-dynamic-state-required", VK_ERROR_FEATURE_NOT_PRESENT);
  }
  std::string package_reason;
  const ShaderPackage* package = EmbeddedShaderPackage(kShaderBackendVulkan, package_reason);
  // This reason stands when the package itself is null, since ReadVertexLocations is then not
  // called.
  const char* reason = "native-vulkan-vertex-location-manifest";
  if (package == nullptr || !ReadVertexLocations(package->manifest_text, vertex_locations, reason)) {
    return WriteRefusal(report, reason, kVkUnknown);
  }
  const VkDevice vk = device->vkDevice();
  // Sets 0 to 2 hold 32 sampled images each and set 3 holds 32 samplers, all at binding 0 and
  // visible to both stages.
  for (std::size_t set = 0; set < draw_set_layouts.size(); ++set) {
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = set == 3 ? VK_DESCRIPTOR_TYPE_SAMPLER : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    binding.descriptorCount = 32;
    binding.stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = 1;
    info.pBindings = &binding;
    const VkResult result = Note(vkCreateDescriptorSetLayout(vk, &info, nullptr, &draw_set_layouts[set]));
    if (result != VK_SUCCESS) {
      // A failed create leaves no usable handle, so the slot is nulled before ReleaseGraphics
      // destroys the layouts made in earlier rounds.
      draw_set_layouts[set] = VK_NULL_HANDLE;
      ReleaseGraphics();
      return WriteRefusal(report, "native-vulkan-draw-set-layout", result);
    }
  }
  // One range, bytes 0 to 23, is shared by both stages. Vulkan then requires each push into it to
  // name both stage flags.
  const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 24};
  VkPipelineLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  info.setLayoutCount = static_cast<std::uint32_t>(draw_set_layouts.size());
  info.pSetLayouts = draw_set_layouts.data();
  info.pushConstantRangeCount = 1;
  info.pPushConstantRanges = &push;
  const VkResult result = Note(vkCreatePipelineLayout(vk, &info, nullptr, &draw_layout));
  if (result != VK_SUCCESS) {
    draw_layout = VK_NULL_HANDLE;
    ReleaseGraphics();
    return WriteRefusal(report, "native-vulkan-draw-layout", result);
  }
  // The factory reads only what stays fixed until ReleaseGraphics, which
  // runs after the set's workers have been joined.
  pipelines.Configure([this](const PipelineDesc& description, PipelineObject& pipeline) {
    return CreateGraphicsPipeline(device->vkDevice(), draw_layout, description, vertex_locations, pipeline,
                                  VK_FORMAT_UNDEFINED, false);
  });
  return true;
}

bool Backend::PreparePrecompile(std::string& report) {
  State& s = *state_;
  // EnsureGraphics writes the state's fields without taking a lock, so the thread check has to
  // come before it.
  if (!s.OnOwnerThread()) return WriteRefusal(report, "native-prepare-owner", kVkUnknown);
  if (!s.EnsureGraphics(report)) return false;
  report = R"({"prepared":true,"backend":"vulkan"})";
  return true;
}

}  // namespace gpu::vulkan

// The graphics layouts of the draws (four descriptor-set layouts and the
// pipeline layout with 24 bytes of push constants), the vertex locations of the
// shader package, and the pipeline operations that need them.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gpu/shaders/shader_package.h"
#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/pipeline_key.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"
#include "gpu/vulkan/vertex_locations.h"

namespace gpu::vulkan {

bool State::EnsureGraphics(std::string& report) {
  if (draw_layout != VK_NULL_HANDLE) return true;
  VkPhysicalDeviceCustomBorderColorFeaturesEXT border{};
  border.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT;
  VkPhysicalDeviceExtendedDynamicStateFeaturesEXT dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT;
  dynamic.pNext = &border;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features.pNext = &dynamic;
  vkGetPhysicalDeviceFeatures2(device->physicalDevice(), &features);
  custom_border_color = border.customBorderColors && border.customBorderColorWithoutFormat && device->customBorderColor();
  if (!dynamic.extendedDynamicState || vkCmdBindVertexBuffers2EXT == nullptr || vkCmdSetPrimitiveTopologyEXT == nullptr) {
    return WriteRefusal(report, "native-vulkan-extended-dynamic-state-required", VK_ERROR_FEATURE_NOT_PRESENT);
  }
  std::string package_reason;
  const ShaderPackage* package = EmbeddedShaderPackage(kShaderBackendVulkan, package_reason);
  const char* reason = "native-vulkan-vertex-location-manifest";
  if (package == nullptr || !ReadVertexLocations(package->manifest_text, vertex_locations, reason)) {
    return WriteRefusal(report, reason, kVkUnknown);
  }
  const VkDevice vk = device->vkDevice();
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
      draw_set_layouts[set] = VK_NULL_HANDLE;
      ReleaseGraphics();
      return WriteRefusal(report, "native-vulkan-draw-set-layout", result);
    }
  }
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
  return true;
}

bool Backend::PreparePrecompile(std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) return WriteRefusal(report, "native-prepare-owner", kVkUnknown);
  if (!s.EnsureGraphics(report)) return false;
  report = R"({"prepared":true,"backend":"vulkan"})";
  return true;
}

std::string Backend::PipelineReport() {
  const State& s = *state_;
  std::string out = "[";
  for (const auto& [key, desc] : s.pipeline_descs) {
    if (out.size() > 1) out += ",";
    std::string elements;
    if (desc.vertex_elements) {
      for (const VertexElement& e : *desc.vertex_elements) {
        elements += fmt::format(R"({}["{}",{},{},{},{}])", elements.empty() ? "" : ",", e.semantic_name,
                                e.semantic_index, e.format, e.stream, e.offset);
      }
    }
    const auto origin = s.pipeline_origins.find(key);
    const auto create_us = s.pipeline_create_us.find(key);
    const auto world = s.pipeline_worlds.find(key);
    out += fmt::format(
        R"({{"key":"{:016x}","backend_key":"{:016x}","vs":"{}","ps":"{}","layout":"{:016x}","elements":[{}],)"
        R"("state":[{}],"origin":"{}","create_us":{},"world":"{:08x}","vs_spec":[{},{}],"ps_spec":[{},{}]}})",
        DescriptionKey(desc.vertex_shader, desc.pixel_shader, desc.layout, desc.state), key, desc.vertex_shader.name,
        desc.pixel_shader.name, desc.layout, elements, fmt::join(desc.state.words, ","),
        origin != s.pipeline_origins.end() ? origin->second : "",
        create_us != s.pipeline_create_us.end() ? create_us->second : 0,
        world != s.pipeline_worlds.end() ? world->second : 0, desc.vertex_shader.specialization_mask,
        desc.vertex_shader.requested_bits, desc.pixel_shader.specialization_mask, desc.pixel_shader.requested_bits);
  }
  return out + "]";
}

}  // namespace gpu::vulkan

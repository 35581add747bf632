// Binding the backend to the game window: Attach makes the surface, the first
// swapchain and the output layouts; Detach retires everything window-bound;
// the gamma ramp and the vsync flag the presents read.

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
namespace {

// A present-fence retirement needs the device's swapchain_maintenance1; "0"
// in the variable turns it off.
bool UsePresentFences(const zuzir::RenderDevice& device) {
  VkPhysicalDeviceSwapchainMaintenance1FeaturesEXT maintenance{};
  maintenance.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SWAPCHAIN_MAINTENANCE_1_FEATURES_EXT;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  // The query fills the chained structure too. It starts zeroed, so the feature counts as absent
  // unless the query sets it.
  features.pNext = &maintenance;
  vkGetPhysicalDeviceFeatures2(device.physicalDevice(), &features);
  const char* setting = std::getenv("VANTOR_NATIVE_VULKAN_PRESENT_FENCES");
  // Just the exact text "0" turns the fences off; an unset variable, an empty one or "00" leaves
  // them on.
  const bool off = setting != nullptr && std::strcmp(setting, "0") == 0;
  return maintenance.swapchainMaintenance1 == VK_TRUE && device.swapchainMaintenance1() && !off;
}

// The shape of one descriptor set layout and its pipeline layout. The counts are essential: unused
// array entries are zero, and a zero descriptor type is VK_DESCRIPTOR_TYPE_SAMPLER, so the tail
// cannot be told from a real binding.
struct OutputLayoutShape {
  std::array<VkDescriptorType, 3> bindings;
  std::uint32_t binding_count;
  VkShaderStageFlags stages;
  std::array<VkPushConstantRange, 2> push;
  std::uint32_t push_count;
};

// Present and gamma passes; output passes; FXAA.
constexpr std::array<OutputLayoutShape, 3> kOutputLayouts = {{
    {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
     2,
     VK_SHADER_STAGE_FRAGMENT_BIT,
     {{{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32}}},
     1},
    {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_SAMPLER},
     2,
     VK_SHADER_STAGE_FRAGMENT_BIT,
     {{{VK_SHADER_STAGE_VERTEX_BIT, 0, 16}, {VK_SHADER_STAGE_FRAGMENT_BIT, 16, 32}}},
     2},
    {{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_DESCRIPTOR_TYPE_SAMPLER},
     3,
     VK_SHADER_STAGE_COMPUTE_BIT,
     {{{VK_SHADER_STAGE_COMPUTE_BIT, 0, 16}}},
     1},
}};

}  // namespace

// Creates only the handles that are still null, so a call after a failure carries on with what the
// earlier one had made.
bool State::EnsureOutputLayouts(std::string& report) {
  // This is the last handle the loop creates, so once it is set the loop has run to its end.
  if (output_layouts[2] != VK_NULL_HANDLE) return true;
  const VkDevice vk = device->vkDevice();
  for (std::size_t i = 0; i < kOutputLayouts.size(); ++i) {
    const OutputLayoutShape& shape = kOutputLayouts[i];
    std::array<VkDescriptorSetLayoutBinding, 3> bindings{};
    for (std::uint32_t b = 0; b < shape.binding_count; ++b) {
      // The binding number is the position in the shape. The third shape gives storage image 0,
      // sampled image 1 and sampler 2, each with one descriptor for the compute stage.
      bindings[b] = {b, shape.bindings[b], 1, shape.stages, nullptr};
    }
    if (output_set_layouts[i] == VK_NULL_HANDLE) {
      VkDescriptorSetLayoutCreateInfo info{};
      info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
      info.bindingCount = shape.binding_count;
      info.pBindings = bindings.data();
      const VkResult result = Note(vkCreateDescriptorSetLayout(vk, &info, nullptr, &output_set_layouts[i]));
      if (result != VK_SUCCESS) {
        // Put back to null, so that the next call tries again and does not take the slot for a
        // finished layout.
        output_set_layouts[i] = VK_NULL_HANDLE;
        return WriteRefusal(report, "native-output-set-layout", result);
      }
    }
    if (output_layouts[i] == VK_NULL_HANDLE) {
      VkPipelineLayoutCreateInfo info{};
      info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
      info.setLayoutCount = 1;
      // The pipeline layout refers to the set layout, which is why that one is made first.
      info.pSetLayouts = &output_set_layouts[i];
      info.pushConstantRangeCount = shape.push_count;
      // In the second shape the vertex stage owns bytes 0 to 15 and the fragment stage bytes 16 to
      // 47. The 48 bytes fit the 128 that Vulkan guarantees for push constants.
      info.pPushConstantRanges = shape.push.data();
      const VkResult result = Note(vkCreatePipelineLayout(vk, &info, nullptr, &output_layouts[i]));
      if (result != VK_SUCCESS) {
        output_layouts[i] = VK_NULL_HANDLE;
        return WriteRefusal(report, "native-output-layout", result);
      }
    }
  }
  return true;
}

bool Backend::Attach(const quenmark::platform::NativeWindow& window, std::string& report,
                     const PresentOptions& options) {
  State& s = *state_;
  std::uint32_t width = 0, height = 0;
  const bool usable = quenmark::platform::WindowClientSize(window, width, height);
  // One window at a time: a second Attach is refused while the state still holds a valid window.
  if (!s.OnOwnerThread() || s.window.valid != 0 || window.valid == 0) {
    return WriteRefusal(report, "native-attach-owner-or-window", kVkUnknown);
  }
  s.present_fences = UsePresentFences(*s.device) ? 1 : 0;
  // MakeSurface receives no window, so the state must hold it before the call. A failure clears it
  // again, or the check above would refuse the next attempt.
  s.window = window;
  if (!s.MakeSurface(report) || !s.CheckPresentSupport(report)) {
    s.window = {};
    return false;
  }
  // Stored before CreateSwapchain, which is passed the size but not the options.
  s.present_options = options;
  // A window without a usable client size is no failure: the surface and the layouts are made, and
  // the swapchain is left out.
  if (usable && !s.CreateSwapchain(width, height, report)) return false;
  if (!s.EnsureOutputLayouts(report)) return false;
  report = fmt::format(
      R"({{"attached":true,"backend":"vulkan","retirement":"{}","present_mode":{},"buffers":{},)"
      R"("effective_frame_latency":1,"generation":{}}})",
      s.present_fences != 0 ? "swapchain_maintenance1 (KHR/EXT)" : "queue-idle", s.present_mode,
      s.swapchain_images.size(), s.swapchain_generation);
  return true;
}

bool Backend::Detach(std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) return WriteRefusal(report, "native-detach-owner", kVkUnknown);
  // The order matters: the GPU must be done with the presentation objects before they are retired.
  // A refusal in either step returns with DetachPresentation not yet called.
  if (!s.WaitForIdle(true, report)) return false;
  if (!s.RetirePresentation(report)) return false;
  s.DetachPresentation();
  report = R"({"detached":true,"presentation_retired":true})";
  return true;
}

bool Backend::SetGamma(const std::uint16_t (&ramp)[768], std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) return WriteRefusal(report, "native-gamma-owner", kVkUnknown);
  // The ramp holds three runs of 256 entries: m = 300 lands in row 1, entry 44. The shift keeps
  // the upper 10 of 16 bits, so 65535 becomes 1023 and 32768 becomes 512.
  for (std::size_t m = 0; m < 768; ++m) s.gamma_ramp[m / 256][m % 256] = static_cast<std::uint16_t>(ramp[m] >> 6);
  report = R"({"gamma":true})";
  return true;
}

bool Backend::SetVsync(bool vsync, std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) return WriteRefusal(report, "native-vsync-owner", kVkUnknown);
  // Compared before the new value is stored. Setting the same value again does not mark the
  // swapchain dirty.
  if (vsync != s.present_options.vsync) s.swapchain_dirty = 1;
  s.present_options.vsync = vsync;
  report = fmt::format(R"({{"vsync":{}}})", vsync);
  return true;
}

}  // namespace gpu::vulkan

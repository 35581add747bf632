// One output pass: a present or gamma draw, a scaling draw or an FXAA
// dispatch from one image into another, with per-pass views, descriptors,
// sampler and framebuffer that die with the batch; and the targets between
// the passes.

#include <cstring>
#include <string>

#include "gpu/vulkan/graphics_pipeline.h"
#include "gpu/vulkan/pass_shader.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
namespace {

// These selectors pass the channels through unchanged. Vulkan demands that of a view used as a
// framebuffer attachment or storage image, and target views here serve as both.
constexpr std::uint8_t kIdentity[4] = {0, 1, 2, 3};
// The two read states share one layout and differ only in the stage that waits. RunOutputPass
// names the same layout in the source's descriptor, so the two must change together.
constexpr AccessTarget kComputeRead{VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                    VK_ACCESS_SHADER_READ_BIT};
constexpr AccessTarget kFragmentRead{VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                                     VK_ACCESS_SHADER_READ_BIT};
// A storage image is written in the GENERAL layout, which the storage descriptor in RunOutputPass
// names too.
constexpr AccessTarget kComputeWrite{VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                     VK_ACCESS_SHADER_WRITE_BIT};

}  // namespace

// Reuses the target while size and format match, else makes a new image. The storage flag is not
// part of that test, so a given target must be asked for with the same flag each time;
// RunOutputChain asks for storage only on its second target.
bool State::EnsureOutputTarget(ImageTarget& target, std::uint32_t width, std::uint32_t height, VkFormat format,
                               bool storage, std::string& report) {
  if (target.image && target.width == width && target.height == height && target.format == format) return true;
  // Commands already recorded may still use the old image, so the batch takes a share before the
  // target lets go. Assigning a fresh ImageTarget also drops the old sync state, which would not
  // describe the new image.
  if (target.image) open_batch.keep_alive.push_back(target.image);
  target = ImageTarget{};
  VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (storage) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  const VkResult result =
      Note(CreateImage(Allocator(), format, width, height, 1, false, usage, VK_IMAGE_TYPE_2D, target.image));
  if (result != VK_SUCCESS) {
    target.image.reset();
    return WriteRefusal(report, "native-output-target", result);
  }
  // Size and format are set only after success, so a failed creation leaves an empty target and
  // the next call tries again.
  target.width = width;
  target.height = height;
  target.format = format;
  return true;
}

// Records one pass into the open batch, which must exist, and submits nothing. Kind 0 draws with
// the ramp as a uniform buffer, kind 1 draws with a sampler, and kind 2 dispatches compute with a
// sampler and a storage image. The kind also picks the set layout and pipeline layout, so
// bindings, push ranges and shader must agree with it.
bool State::RunOutputPass(ImageTarget& source, VkImage target, SyncState& target_sync, std::uint32_t width,
                          std::uint32_t height, VkFormat format, const char* shader, std::uint32_t kind,
                          const std::array<std::uint32_t, 12>& push, VkBuffer ramp, std::uint64_t ramp_offset,
                          std::string& report) {
  const VkDevice vk = device->vkDevice();
  const VkCommandBuffer cmd = open_batch.list->vkCommandBuffer();
  auto pass = std::make_shared<GraphicsResources>(vk);
  // The batch holds the pass before it owns anything, so objects made ahead of a later refusal are
  // still released through the holder, and the successful ones outlive the recorded commands.
  open_batch.keep_alive.push_back(pass);
  open_batch.keep_alive.push_back(source.image);

  VkImageView source_view = VK_NULL_HANDLE, target_view = VK_NULL_HANDLE;
  VkResult result =
      pass->CreateView(source.image->image, source.format, VK_IMAGE_ASPECT_COLOR_BIT, 1, false, kIdentity, &source_view);
  if (result == VK_SUCCESS) {
    result = pass->CreateView(target, format, VK_IMAGE_ASPECT_COLOR_BIT, 1, false, kIdentity, &target_view);
  }
  if (result != VK_SUCCESS) return WriteRefusal(report, "native-output-view", Note(result));

  VkSampler sampler = VK_NULL_HANDLE;
  // Kind 0 has no sampler: its binding 1 is the ramp.
  if (kind != 0) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = VK_FILTER_LINEAR;
    info.minFilter = VK_FILTER_LINEAR;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // The source view has a single level, so this upper bound never changes what is sampled.
    info.maxLod = 1000.0f;
    result = Note(vkCreateSampler(vk, &info, nullptr, &sampler));
    if (result != VK_SUCCESS) return WriteRefusal(report, "native-output-sampler", result);
    pass->samplers.push_back(sampler);
  }

  // The third entry counts only for kind 2. Kind 0 needs an image and a uniform buffer, kind 1 an
  // image and a sampler, kind 2 an image, a sampler and a storage image.
  VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1},
                                   {kind == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_SAMPLER, 1},
                                   {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1}};
  VkDescriptorSet set = VK_NULL_HANDLE;
  result = Note(pass->CreateSet(sizes, kind == 2 ? 3 : 2, output_set_layouts[kind], &set));
  if (result != VK_SUCCESS) {
    // CreateSet makes the pool and then the set, so a pool handle that is still null tells which
    // of the two steps failed.
    return WriteRefusal(report, pass->descriptor_pool == VK_NULL_HANDLE ? "native-output-pool" : "native-output-set",
                        result);
  }
  const VkDescriptorImageInfo source_info{VK_NULL_HANDLE, source_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  const VkDescriptorImageInfo sampler_info{sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  const VkDescriptorImageInfo storage_info{VK_NULL_HANDLE, target_view, VK_IMAGE_LAYOUT_GENERAL};
  // 4096 bytes are 256 ramp entries of four 32-bit words, the block Present fills. It is bound
  // only for kind 0.
  const VkDescriptorBufferInfo ramp_info{ramp, ramp_offset, 4096};
  // The writes point at the info structures above, so those must stay alive until
  // vkUpdateDescriptorSets has run.
  std::vector<VkWriteDescriptorSet> writes;
  if (kind == 0) {
    AppendDescriptorWrite(set, writes, 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &source_info, nullptr);
    AppendDescriptorWrite(set, writes, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &ramp_info);
  } else if (kind == 1) {
    AppendDescriptorWrite(set, writes, 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &source_info, nullptr);
    AppendDescriptorWrite(set, writes, 1, VK_DESCRIPTOR_TYPE_SAMPLER, &sampler_info, nullptr);
  } else {
    // The compute layout orders its bindings differently: storage target at 0, source at 1,
    // sampler at 2.
    AppendDescriptorWrite(set, writes, 1, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &source_info, nullptr);
    AppendDescriptorWrite(set, writes, 2, VK_DESCRIPTOR_TYPE_SAMPLER, &sampler_info, nullptr);
    AppendDescriptorWrite(set, writes, 0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, &storage_info, nullptr);
  }
  vkUpdateDescriptorSets(vk, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);

  // A dispatch or a new render pass cannot be recorded inside a render pass, and the layout change
  // below must be outside one too.
  EndOpenRenderPass();
  ImageBarrier(cmd, source.image->image, VK_IMAGE_ASPECT_COLOR_BIT, source.sync,
               kind == 2 ? kComputeRead : kFragmentRead, false);

  if (kind == 2) {
    // The lookup inserts a null pipeline for a new shader. Each failure below erases it again, so
    // the next pass retries, and the reference must not be used after that.
    VkPipeline& pipeline = output_compute_pipelines[shader];
    if (pipeline == VK_NULL_HANDLE) {
      const auto words = LoadPassShader(shader);
      VkShaderModule module = VK_NULL_HANDLE;
      // A shader that cannot be loaded never reaches vkCreateShaderModule, so the error is set
      // beforehand.
      result = VK_ERROR_UNKNOWN;
      if (words) {
        VkShaderModuleCreateInfo module_info{};
        module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        // codeSize counts bytes and must be a multiple of four, which LoadPassShader has checked.
        module_info.codeSize = words->size();
        module_info.pCode = reinterpret_cast<const std::uint32_t*>(words->data());
        result = Note(vkCreateShaderModule(vk, &module_info, nullptr, &module));
      }
      if (result != VK_SUCCESS) {
        output_compute_pipelines.erase(shader);
        return WriteRefusal(report, "native-output-compute-module", result);
      }
      VkComputePipelineCreateInfo info{};
      info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
      info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
      info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
      info.stage.module = module;
      info.stage.pName = "main";
      info.layout = output_layouts[2];
      result = Note(vkCreateComputePipelines(vk, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline));
      // The module is needed only while the pipeline is being created, so it goes whatever the
      // result.
      vkDestroyShaderModule(vk, module, nullptr);
      if (result != VK_SUCCESS) {
        output_compute_pipelines.erase(shader);
        return WriteRefusal(report, "native-output-compute-pipeline", result);
      }
    }
    ImageBarrier(cmd, target, VK_IMAGE_ASPECT_COLOR_BIT, target_sync, kComputeWrite, true);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, output_layouts[2], 0, 1, &set, 0, nullptr);
    // Sixteen bytes are the first four push words: width, height and their reciprocals in the FXAA
    // pass.
    vkCmdPushConstants(cmd, output_layouts[2], VK_SHADER_STAGE_COMPUTE_BIT, 0, 16, push.data());
    // Group counts round up so the right and bottom edges are covered. A 1366 by 768 target gives
    // (1366 + 15) / 16 = 86 and (768 + 7) / 8 = 96 groups.
    vkCmdDispatch(cmd, (width + 15) / 16, (height + 7) / 8, 1);
    ++output_dispatches;
    last_dispatch_groups = {(width + 15) / 16, (height + 7) / 8};
  } else {
    // The format is in the key because a render pass is tied to its attachment format: one scaling
    // shader may draw into a 10-bit intermediate and into the 8-bit swapchain image.
    const std::string key = std::string(shader) + "/" + std::to_string(format);
    std::shared_ptr<void>& entry = output_pipelines[key];
    if (!entry) {
      PipelineDesc description;
      // Kind 1 draws four vertices and kind 0 three, so vertex shader, topology and the count
      // given to vkCmdDraw must change together.
      description.vertex_shader = PassPipelineShader(kind == 1 ? "guest_output_triangle_strip_rect_vs" : "present_vs");
      description.pixel_shader = PassPipelineShader(shader);
      description.state.blend_control = 0x00010001;
      description.state.color_write_mask = 0xF;
      description.state.sample_count = 1;
      description.state.color_target = 1;
      description.state.topology_type = kind == 1 ? 1 : 0;
      const NativeResult made =
          CreateGraphicsPipeline(vk, output_layouts[kind], description, {}, entry, format, true);
      if (made.success == 0) {
        output_pipelines.erase(key);
        return WriteRefusal(report, made.reason, made.code);
      }
    }
    const auto* pipeline = static_cast<const GraphicsPipeline*>(entry.get());
    result = Note(pass->CreateFramebuffer(pipeline->render_pass, target_view, width, height));
    if (result != VK_SUCCESS) return WriteRefusal(report, "native-output-framebuffer", result);
    ImageBarrier(cmd, target, VK_IMAGE_ASPECT_COLOR_BIT, target_sync, kColorTarget, false);
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = pipeline->render_pass;
    begin.framebuffer = pass->framebuffer;
    begin.renderArea = {{0, 0}, {width, height}};
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // Viewport and scissor are set at record time, so one cached pipeline serves targets of
    // different sizes. They span the whole target; a smaller rectangle comes from the push
    // constants.
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {width, height}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, output_layouts[kind], 0, 1, &set, 0, nullptr);
    if (kind == 1) {
      // Words 0 to 3 place the rectangle in the vertex stage, and words 4 to 11 follow at byte 16
      // for the fragment stage: 48 bytes, the whole array.
      vkCmdPushConstants(cmd, output_layouts[1], VK_SHADER_STAGE_VERTEX_BIT, 0, 16, push.data());
      vkCmdPushConstants(cmd, output_layouts[1], VK_SHADER_STAGE_FRAGMENT_BIT, 16, 32, push.data() + 4);
    } else {
      vkCmdPushConstants(cmd, output_layouts[0], VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, push.data());
    }
    vkCmdDraw(cmd, kind == 1 ? 4 : 3, 1, 0, 0);
    vkCmdEndRenderPass(cmd);
  }
  source.last_use = open_batch.sequence;
  return true;
}

}  // namespace gpu::vulkan

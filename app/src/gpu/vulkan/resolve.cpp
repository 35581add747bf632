// Resolves: one of the backend's own textures takes a surface's content by
// region copies, a multisample resolve, or a full-screen pass for depth and
// for picking one sample of a multisampled colour surface.

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "gpu/d3d12/output_passes.h"
#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/graphics_pipeline.h"
#include "gpu/vulkan/measure.h"
#include "gpu/vulkan/pass_shader.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
namespace {

constexpr std::uint8_t kIdentity[4] = {0, 1, 2, 3};

// Puts the outcome word in front, so refusals here read
// {"resolved":false,"reason":...,"vk_result":...}.
bool Refuse(std::string& report, std::string_view reason, std::int64_t result) {
  return WriteOutcomeRefusal(report, "resolved", reason, result);
}

// Turns edge rectangles into offset-and-extent copies of mip 0, layer 0: left 8 and right 24 give
// a width of 16. Right and bottom must not lie below left and top, because the differences are
// cast to unsigned.
std::vector<VkImageCopy> Regions(const std::vector<CopyRegion>& copies) {
  std::vector<VkImageCopy> regions;
  for (const CopyRegion& c : copies) {
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = region.srcSubresource;
    region.srcOffset = {c.left, c.top, 0};
    region.dstOffset = {c.x, c.y, 0};
    region.extent = {static_cast<std::uint32_t>(c.right - c.left), static_cast<std::uint32_t>(c.bottom - c.top), 1};
    regions.push_back(region);
  }
  return regions;
}

}  // namespace

// Draws the source into the texture within the open batch. The layouts and one pipeline per shader
// name are made on first use and kept in State, while the views, framebuffer and descriptor set
// belong to this one pass. Each step that can fail comes before the first barrier, so a refusal
// leaves the sync state of both images as it was. The batch must already be open and the texture
// must have been created with colour-attachment usage.
bool State::RecordResolvePass(SurfaceEntry& source, ImageEntry& texture, std::int32_t sample, std::string& report) {
  const VkDevice vk = device->vkDevice();
  if (resolve_layout == VK_NULL_HANDLE) {
    // Tested apart from the pipeline layout: if an earlier call made the set layout and then
    // failed on the pipeline layout, the next one repeats only the second step.
    if (resolve_set_layout == VK_NULL_HANDLE) {
      const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                                 nullptr};
      VkDescriptorSetLayoutCreateInfo info{};
      info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
      info.bindingCount = 1;
      info.pBindings = &binding;
      const VkResult result = Note(vkCreateDescriptorSetLayout(vk, &info, nullptr, &resolve_set_layout));
      if (result != VK_SUCCESS) {
        // Null again, whatever the failed call left there, so that the next resolve retries the
        // creation.
        resolve_set_layout = VK_NULL_HANDLE;
        return Refuse(report, "native-vulkan-resolve-set-layout", result);
      }
    }
    // The eight bytes are the two 32-bit integers pushed before the draw, sample index and sample
    // count.
    const VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 8};
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = 1;
    info.pSetLayouts = &resolve_set_layout;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &push;
    const VkResult result = Note(vkCreatePipelineLayout(vk, &info, nullptr, &resolve_layout));
    if (result != VK_SUCCESS) {
      resolve_layout = VK_NULL_HANDLE;
      return Refuse(report, "native-vulkan-resolve-layout", result);
    }
  }
  const bool depth = source.depth();
  const std::uint32_t samples = source.effective.samples;
  // Colour gets here only to pick one sample of a multisampled surface, so it needs a single
  // shader; depth needs one for each kind of source. Depth is written as R32_SFLOAT because the
  // destination is a colour attachment.
  const char* shader = depth ? (samples > 1 ? "depth_resolve_ms_ps" : "depth_resolve_single_ps") : "sample_resolve_ps";
  const VkFormat format = depth ? VK_FORMAT_R32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
  // A new name gets an empty slot, and entry refers to that slot, so the create call fills the
  // cache directly. On failure the slot is erased again. The shader name is enough as a key
  // because it also settles the target format.
  std::shared_ptr<void>& entry = resolve_pipelines[shader];
  if (!entry) {
    PipelineDesc description;
    description.vertex_shader = PassPipelineShader("depth_resolve_vs");
    description.pixel_shader = PassPipelineShader(shader);
    description.state.blend_control = 0x00010001;
    description.state.color_write_mask = 0xF;
    // This is the target's sample count, which stays 1; the source's count reaches the shader as a
    // push constant.
    description.state.sample_count = 1;
    description.state.color_target = 1;
    const NativeResult made = CreateGraphicsPipeline(vk, resolve_layout, description, {}, entry, format, true);
    if (made.success == 0) {
      resolve_pipelines.erase(shader);
      return Refuse(report, made.reason, made.code);
    }
  }
  const auto pipeline = std::static_pointer_cast<GraphicsPipeline>(entry);
  auto pass = std::make_shared<GraphicsResources>(vk);
  // The GPU runs the recorded commands after this function has returned, so the batch shares
  // ownership of the views, framebuffer, descriptor set and pipeline they refer to.
  open_batch.keep_alive.push_back(pass);
  open_batch.keep_alive.push_back(pipeline);

  VkImageView source_view = VK_NULL_HANDLE, target_view = VK_NULL_HANDLE;
  // A sampled view of a depth-stencil image may name only one aspect, hence depth alone here
  // although the barrier below names both.
  VkResult result = pass->CreateView(source.texture->image, depth ? VK_FORMAT_D32_SFLOAT_S8_UINT : VK_FORMAT_R8G8B8A8_UNORM,
                                     depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT, 1, false,
                                     kIdentity, &source_view);
  if (result == VK_SUCCESS) {
    result = pass->CreateView(texture.image->image, format, VK_IMAGE_ASPECT_COLOR_BIT, 1, false, kIdentity,
                              &target_view);
  }
  if (result != VK_SUCCESS) return Refuse(report, "native-vulkan-resolve-view", Note(result));
  result = Note(pass->CreateFramebuffer(pipeline->render_pass, target_view, texture.width, texture.height));
  if (result != VK_SUCCESS) return Refuse(report, "native-vulkan-resolve-framebuffer", result);
  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1};
  VkDescriptorSet set = VK_NULL_HANDLE;
  result = Note(pass->CreateSet(&size, 1, resolve_set_layout, &set));
  if (result != VK_SUCCESS) {
    // A pool that is still null shows that the failure came before the set could be allocated.
    return Refuse(report,
                  pass->descriptor_pool == VK_NULL_HANDLE ? "native-vulkan-resolve-pool" : "native-vulkan-resolve-set",
                  result);
  }
  const VkDescriptorImageInfo source_info{VK_NULL_HANDLE, source_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  std::vector<VkWriteDescriptorSet> writes;
  AppendDescriptorWrite(set, writes, 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &source_info, nullptr);
  vkUpdateDescriptorSets(vk, 1, writes.data(), 0, nullptr);

  EndOpenRenderPass();
  const VkCommandBuffer cmd = open_batch.list->vkCommandBuffer();
  // Without separate depth and stencil layouts, a barrier on a combined format has to cover both
  // aspects, even though the shader reads only depth.
  ImageBarrier(cmd, source.texture->image,
               depth ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_COLOR_BIT, source.sync,
               kShaderRead, false);
  ImageBarrier(cmd, texture.image->image, VK_IMAGE_ASPECT_COLOR_BIT, texture.sync, kColorTarget,
               texture.content_defined == 0);
  VkRenderPassBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  begin.renderPass = pipeline->render_pass;
  begin.framebuffer = pass->framebuffer;
  begin.renderArea = {{0, 0}, {texture.width, texture.height}};
  vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(texture.width), static_cast<float>(texture.height), 0.0f,
                            1.0f};
  const VkRect2D scissor{{0, 0}, {texture.width, texture.height}};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, resolve_layout, 0, 1, &set, 0, nullptr);
  // A negative sample is passed on unchanged; for a multisampled depth source Resolve reports that
  // case as "depth-pass-min".
  const std::int32_t constants[2] = {sample, static_cast<std::int32_t>(samples)};
  vkCmdPushConstants(cmd, resolve_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 8, constants);
  // No vertex buffer is bound, so the vertex shader has to derive its three corners from the
  // vertex index.
  vkCmdDraw(cmd, 3, 1, 0, 0);
  vkCmdEndRenderPass(cmd);
  return true;
}

// Checks the request, reuses or recreates the destination texture, then records a pass, a
// multisample resolve or a region copy, and finally marks both images as used by the batch. The
// sequence stays 0 on every refusal. A refusal after the texture step leaves the destination
// registered, possibly without an image, which is why a texture release looks for one before
// counting it.
bool Backend::Resolve(const ResolveRequest& request, std::uint64_t& sequence, std::string& report) {
  static const int slot = SlotIndex("engine_resolve");
  SlotTimer timer(slot);
  State& s = *state_;
  sequence = 0;
  if (!s.MayRecord()) return Refuse(report, "native-resolve-owner-or-state", kVkUnknown);
  const auto found = s.surfaces.find(request.source_key);
  if (found == s.surfaces.end()) return Refuse(report, "native-resolve-source-unknown", kVkUnknown);
  if (request.destination_key == 0 || request.destination_width == 0 || request.destination_height == 0) {
    return Refuse(report, "native-resolve-destination", kVkUnknown);
  }
  SurfaceEntry& source = found->second;
  const ResolveCoordinates scaled = ScaleRegion(s.render_mode, request);
  const bool depth = source.depth();
  const std::uint32_t samples = source.effective.samples;
  // Depth always needs a shader, colour only when one sample of several is asked for. With 4
  // samples, sample 2 takes the pass and sample -1 the multisample resolve; with 1 sample, colour
  // is a plain copy whatever the sample says.
  const bool pass = depth || (samples >= 2 && request.sample >= 0);
  const auto width = static_cast<std::uint32_t>(scaled.destination_width);
  const auto height = static_cast<std::uint32_t>(scaled.destination_height);

  // Asked before operator[] creates the entry, since afterwards a new key can't be told from an
  // old one. Only a new entry needs its first view slot here.
  const bool inserted = s.textures.count(request.destination_key) == 0;
  ImageEntry& texture = s.textures[request.destination_key];
  if (inserted) texture.view_id = s.AllocateView();
  // A render-target texture also serves copies, so that flag forces a rebuild only when a pass
  // needs it and the texture lacks it. Depth and colour use different formats and can't share an
  // image.
  const bool reusable = texture.image && texture.width == width && texture.height == height &&
                        (texture.float_format != 0) == depth && (!pass || texture.render_target != 0);
  if (!reusable) {
    // The GPU may still be using the old image. With sequence 7 completed and last_use 9, the
    // entry moves to the retired list together with its view slot, and the replacement takes a new
    // slot; with last_use 7 it is replaced in place and keeps its slot.
    if (texture.image && s.CompletedSequence() < texture.last_use) {
      s.retired_textures.push_back(std::move(texture));
      ++s.textures_retired;
      // The move alone would leave plain members such as the size and last_use behind, so the
      // entry is reset as well.
      texture = ImageEntry{};
      texture.view_id = s.AllocateView();
    } else {
      const std::uint32_t view_id = texture.view_id;
      texture = ImageEntry{};
      texture.view_id = view_id;
    }
    const VkResult result = s.Note(CreateImage(s.Allocator(), depth ? VK_FORMAT_R32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM,
                                               width, height, 1, false, pass ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT : 0,
                                               VK_IMAGE_TYPE_2D, texture.image));
    if (result != VK_SUCCESS || !texture.image) {
      // With no image held, the next request for this key fails the reuse test and tries the
      // creation again.
      texture.image.reset();
      return Refuse(report, "native-resolve-destination-create", result != VK_SUCCESS ? result : VK_ERROR_UNKNOWN);
    }
    // Set only once the image exists, because the reuse test of later requests relies on these
    // four values.
    texture.width = width;
    texture.height = height;
    texture.float_format = depth ? 1 : 0;
    texture.render_target = pass ? 1 : 0;
  }
  const std::uint32_t source_width = source.effective.width, source_height = source.effective.height;
  const bool whole = texture.width == source_width && texture.height == source_height;
  if (const auto refusal = ResolveRegionRefusal(request, depth, samples, whole)) {
    return Refuse(report, *refusal, kVkUnknown);
  }
  // Only the plain copy uses the box. It is cut first to the source's right and bottom edges, then
  // to the room left in the destination.
  Rect box;
  if (!depth && samples < 2) {
    const bool region = request.region_present != 0;
    box.left = region ? scaled.source_left : 0;
    box.top = region ? scaled.source_top : 0;
    box.right = region ? std::min<std::int32_t>(scaled.source_right, static_cast<std::int32_t>(source_width))
                       : static_cast<std::int32_t>(source_width);
    box.bottom = region ? std::min<std::int32_t>(scaled.source_bottom, static_cast<std::int32_t>(source_height))
                        : static_cast<std::int32_t>(source_height);
    // A texture 640 wide with destination_x 600 has room for 40, so a box from 0 to 100 shrinks to
    // 0 to 40. An offset past the edge leaves room 0, and the empty box is refused below. The
    // 64-bit arithmetic keeps the mix of unsigned sizes and signed offsets from wrapping.
    const std::int64_t room_x = std::max<std::int64_t>(0, std::int64_t{texture.width} - scaled.destination_x);
    const std::int64_t room_y = std::max<std::int64_t>(0, std::int64_t{texture.height} - scaled.destination_y);
    box.right = static_cast<std::int32_t>(std::min<std::int64_t>(box.right, box.left + room_x));
    box.bottom = static_cast<std::int32_t>(std::min<std::int64_t>(box.bottom, box.top + room_y));
    if (box.right <= box.left || box.bottom <= box.top) {
      return Refuse(report, "native-resolve-empty-region", kVkUnknown);
    }
  }
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  // Opened only after the request has passed its checks, so a refused request doesn't open a
  // batch.
  if (!s.OpenBatch(reason, result)) return Refuse(report, reason, result);
  // Copies, multisample resolves and the beginning of another render pass may not be recorded
  // inside a render pass.
  s.EndOpenRenderPass();
  const VkCommandBuffer cmd = s.open_batch.list->vkCommandBuffer();
  const char* method = nullptr;
  if (pass) {
    if (depth) {
      method = samples < 2 ? "depth-pass-copy" : (request.sample < 0 ? "depth-pass-min" : "depth-pass-sample");
    } else {
      method = "color-pass-sample";
    }
    // The callee has already written the refusal; neither image has been marked as used at this
    // point.
    if (!s.RecordResolvePass(source, texture, request.sample, report)) return false;
    if (depth) ++s.depth_resolves;
  } else {
    const bool resolve = samples >= 2;
    method = resolve ? "resolve-image" : "copy-region";
    ImageBarrier(cmd, source.texture->image, VK_IMAGE_ASPECT_COLOR_BIT, source.sync, kTransferSource, false);
    // The last argument differs because a multisample resolve covers the whole texture, while a
    // region copy may leave texels outside its box that must survive.
    ImageBarrier(cmd, texture.image->image, VK_IMAGE_ASPECT_COLOR_BIT, texture.sync, kTransferDestination, resolve);
    if (resolve) {
      // The rectangle is the whole texture at offset 0; the request's own region and offsets play
      // no part in this branch.
      const Rect all{0, 0, static_cast<std::int32_t>(texture.width), static_cast<std::int32_t>(texture.height)};
      std::vector<VkImageResolve> regions;
      for (const VkImageCopy& copy : Regions(HalfScaledEdgeCopies(s.render_mode, all, 0, 0))) {
        // VkImageResolve has the same five members as VkImageCopy, so the regions carry over one
        // to one.
        regions.push_back({copy.srcSubresource, copy.srcOffset, copy.dstSubresource, copy.dstOffset, copy.extent});
      }
      vkCmdResolveImage(cmd, source.texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, texture.image->image,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, static_cast<std::uint32_t>(regions.size()),
                        regions.data());
    } else {
      const std::vector<VkImageCopy> regions =
          Regions(HalfScaledEdgeCopies(s.render_mode, box, scaled.destination_x, scaled.destination_y));
      vkCmdCopyImage(cmd, source.texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, texture.image->image,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, static_cast<std::uint32_t>(regions.size()), regions.data());
    }
  }
  // Releases and the retire test above compare last_use with the completed sequence. Leaving
  // either image unmarked would let it be freed while this batch still needs it.
  sequence = s.open_batch.sequence;
  texture.last_use = sequence;
  source.last_use = sequence;
  // Copying a surface nothing has stored into defines nothing.
  if (source.written != 0) texture.content_defined = 1;
  ++s.open_batch.operations;
  ++s.operations;
  report = fmt::format(
      R"({{"resolved":true,"method":"{}","fence":{},"source":{},"dest":{},"source_size":[{},{}],"dest_size":[{},{}],)"
      R"("samples":{},"operations":{}}})",
      method, sequence, request.source_key, request.destination_key, source_width, source_height, texture.width,
      texture.height, samples, s.operations);
  return true;
}

}  // namespace gpu::vulkan

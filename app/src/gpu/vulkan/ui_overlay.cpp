// The interface overlay: RGBA8 textures under keys, the last frame of
// indexed geometry the interface layer handed over, and the pass that draws
// it over the swapchain image as the last pass of every present.

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/graphics_pipeline.h"
#include "gpu/vulkan/pass_shader.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/render_pass.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
namespace {

// Turns interface textures and geometry into commands in the open batch. Uploading a texture
// builds the shared pipeline objects on first need and records a copy into the image under its
// key, while handing over a frame only stores it. RecordUiPass later uploads that stored geometry
// and draws it over the given target, and it needs an open batch and a built pipeline. Each
// texture carries the sequence of the last batch that used it, which decides whether a replaced or
// released one goes at once or waits in the retired list.
constexpr std::uint8_t kIdentity[4] = {0, 1, 2, 3};
constexpr AccessTarget kUiRead{VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                               VK_ACCESS_SHADER_READ_BIT};

// A scissor edge in target pixels: to 1/256 of a pixel, then down to a
// whole pixel with half a pixel and less rounding down.
std::int32_t ScissorEdge(double edge, double limit) {
  // Clamping first keeps the value non-negative, so the integer division below truly rounds down.
  const double clamped = std::min(std::max(edge, 0.0), limit);
  // 10.5 becomes 2688, and 2688 + 127 = 2815 divides to 10; one step more, 2689, reaches 2816 and
  // gives 11.
  return static_cast<std::int32_t>((static_cast<std::int64_t>(std::nearbyint(clamped * 256.0)) + 127) / 256);
}

// Fills `out` piece by piece: the render pass first, because the pipeline is created against it.
// After a failure the handle that could not be made is null, which lets the caller tell the two
// stages apart.
VkResult MakeUiPipeline(VkDevice vk, VkPipelineLayout layout, const std::vector<std::uint8_t>& vs,
                        const std::vector<std::uint8_t>& ps, GraphicsPipeline& out) {
  VkResult result = CreateRenderPass(vk, VK_FORMAT_B8G8R8A8_UNORM, false, VK_SAMPLE_COUNT_1_BIT, &out.render_pass);
  if (result != VK_SUCCESS) {
    out.render_pass = VK_NULL_HANDLE;
    return result;
  }
  VkShaderModule modules[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  const std::vector<std::uint8_t>* words[2] = {&vs, &ps};
  for (int i = 0; i < 2 && result == VK_SUCCESS; ++i) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // The size is in bytes although the code is read as 32-bit words, so it must be a multiple of
    // four.
    info.codeSize = words[i]->size();
    info.pCode = reinterpret_cast<const std::uint32_t*>(words[i]->data());
    result = vkCreateShaderModule(vk, &info, nullptr, &modules[i]);
  }
  if (result == VK_SUCCESS) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    for (int i = 0; i < 2; ++i) {
      stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
      stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
      stages[i].module = modules[i];
      stages[i].pName = "main";
    }
    const VkVertexInputBindingDescription binding{0, sizeof(UiVertex), VK_VERTEX_INPUT_RATE_VERTEX};
    // Position, texture coordinate and colour sit at bytes 0, 8 and 16 of UiVertex. A change to
    // that struct's layout has to be repeated here, while the stride follows by itself through
    // sizeof.
    const VkVertexInputAttributeDescription attributes[3] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                                             {1, 0, VK_FORMAT_R32G32_SFLOAT, 8},
                                                             {2, 0, VK_FORMAT_R8G8B8A8_UNORM, 16}};
    VkPipelineVertexInputStateCreateInfo input{};
    input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    input.vertexBindingDescriptionCount = 1;
    input.pVertexBindingDescriptions = &binding;
    input.vertexAttributeDescriptionCount = 3;
    input.pVertexAttributeDescriptions = attributes;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts are given; the rectangles are dynamic state, so RecordUiPass must set both
    // before it draws.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Triangles are drawn whichever way they wind, so the interface layer need not keep an order.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    // Colour is blended with straight alpha: the source is multiplied by its own alpha here, so
    // vertex and texture colours must not be premultiplied.
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    // Alpha adds up as coverage: 0.5 drawn over 0.5 gives 0.5 + 0.5 * 0.5 = 0.75.
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo color{};
    color.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    color.attachmentCount = 1;
    color.pAttachments = &blend;
    const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &color;
    info.pDynamicState = &dynamic;
    info.layout = layout;
    info.renderPass = out.render_pass;
    result = vkCreateGraphicsPipelines(vk, VK_NULL_HANDLE, 1, &info, nullptr, &out.pipeline);
    if (result != VK_SUCCESS) out.pipeline = VK_NULL_HANDLE;
  }
  // Modules are needed only while the pipeline is being created, so they go on success and failure
  // alike, including when just the first one was made.
  for (VkShaderModule module : modules) {
    if (module != VK_NULL_HANDLE) vkDestroyShaderModule(vk, module, nullptr);
  }
  return result;
}

}  // namespace

// Each object is tested on its own, so a call that fails halfway keeps what it made and the next
// call resumes from there. The pipeline is stored last and marks the whole set as complete. A
// batch must be open, because the white texture is recorded into it.
bool State::EnsureUiPipeline(std::string& report) {
  if (ui_pipeline) return true;
  const VkDevice vk = device->vkDevice();
  if (ui_sampler == VK_NULL_HANDLE) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = info.minFilter = VK_FILTER_LINEAR;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.maxLod = 1000.0f;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    const VkResult result = Note(vkCreateSampler(vk, &info, nullptr, &ui_sampler));
    if (result != VK_SUCCESS) {
      ui_sampler = VK_NULL_HANDLE;
      return WriteRefusal(report, "native-ui-sampler", result);
    }
  }
  if (ui_set_layout == VK_NULL_HANDLE) {
    // The image and the sampler have separate bindings, 0 and 1, and WriteUiTexture writes its
    // descriptors to the same numbers.
    const VkDescriptorSetLayoutBinding bindings[2] = {
        {0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = 2;
    info.pBindings = bindings;
    const VkResult result = Note(vkCreateDescriptorSetLayout(vk, &info, nullptr, &ui_set_layout));
    if (result != VK_SUCCESS) {
      ui_set_layout = VK_NULL_HANDLE;
      return WriteRefusal(report, "native-ui-set-layout", result);
    }
  }
  if (ui_layout == VK_NULL_HANDLE) {
    // Eight bytes hold the two floats of the inverse canvas size that RecordUiPass pushes.
    const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 8};
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = 1;
    info.pSetLayouts = &ui_set_layout;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &push;
    const VkResult result = Note(vkCreatePipelineLayout(vk, &info, nullptr, &ui_layout));
    if (result != VK_SUCCESS) {
      ui_layout = VK_NULL_HANDLE;
      return WriteRefusal(report, "native-ui-layout", result);
    }
  }
  // Key 0 is a single white texel, there for draws that bring no texture of their own. It must
  // follow the sampler and the set layout, since WriteUiTexture uses both for the descriptor set.
  if (ui_textures.count(0) == 0) {
    const std::uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (!WriteUiTexture(0, 1, 1, white, report)) return false;
  }
  const auto vs = LoadPassShader(ui_vertex_shader);
  const auto ps = LoadPassShader(ui_pixel_shader);
  if (!vs || !ps) return WriteRefusal(report, "native-ui-shader-module", kVkUnknown);
  auto pipeline = std::make_shared<GraphicsPipeline>(vk);
  const VkResult result = Note(MakeUiPipeline(vk, ui_layout, *vs, *ps, *pipeline));
  if (result != VK_SUCCESS) {
    // A null render pass means the first stage failed; otherwise the shader modules or the
    // pipeline did.
    return WriteRefusal(report, pipeline->render_pass == VK_NULL_HANDLE ? "native-ui-render-pass" : "native-ui-pipeline",
                        result);
  }
  ui_pipeline = std::move(pipeline);
  return true;
}

// Refills the image in place when the size is unchanged, and otherwise builds a new image, view
// and descriptor set. `pixels` must hold width * height * 4 tightly packed bytes, and a batch must
// be open.
bool State::WriteUiTexture(std::uint32_t key, std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                           std::string& report) {
  // Widened before multiplying, so large sides cannot wrap in 32 bits; 64 by 32 takes 8192 bytes.
  const std::uint64_t bytes = std::uint64_t{width} * height * 4;
  UploadRange* page = nullptr;
  std::uint64_t offset = 0;
  VkResult result = VK_SUCCESS;
  // Staging comes before the map lookup, so a failure here leaves the current texture under this
  // key untouched.
  if (!AllocateUpload(bytes, page, offset, result)) return WriteRefusal(report, "native-ui-texture-upload", result);
  std::memcpy(static_cast<std::uint8_t*>(page->page->mapped) + offset, pixels, bytes);
  UiTexture& texture = ui_textures[key];
  if (!texture.image || texture.width != width || texture.height != height) {
    // A batch that samples the old texture may still be running, for example last use 8 with only
    // 7 completed. The texture then moves to the retired list, and otherwise the assignment below
    // drops it.
    if (texture.image && CompletedSequence() < texture.last_use) retired_ui_textures.push_back(std::move(texture));
    texture = UiTexture{};
    const VkDevice vk = device->vkDevice();
    // Erasing the entry keeps a half-built texture from being found by a draw. It also ends the
    // life of `texture`, so callers must return straight away.
    const auto refuse = [&](const char* reason, VkResult failed) {
      ui_textures.erase(key);
      return WriteRefusal(report, reason, failed);
    };
    result = Note(CreateImage(Allocator(), VK_FORMAT_R8G8B8A8_UNORM, width, height, 1, false, 0, VK_IMAGE_TYPE_2D,
                              texture.image));
    if (result != VK_SUCCESS) return refuse("native-ui-texture-create", result);
    texture.holder = std::make_shared<GraphicsResources>(vk);
    VkImageView view = VK_NULL_HANDLE;
    result = Note(texture.holder->CreateView(texture.image->image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT,
                                             1, false, kIdentity, &view));
    if (result != VK_SUCCESS) return refuse("native-ui-texture-view", result);
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1}, {VK_DESCRIPTOR_TYPE_SAMPLER, 1}};
    result = Note(texture.holder->CreateSet(sizes, 2, ui_set_layout, &texture.set));
    if (result != VK_SUCCESS) {
      // A null pool shows that the pool itself failed, not the set allocated from it.
      return refuse(texture.holder->descriptor_pool == VK_NULL_HANDLE ? "native-ui-texture-pool" : "native-ui-texture-set",
                    result);
    }
    const VkDescriptorImageInfo image_info{VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkDescriptorImageInfo sampler_info{ui_sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
    std::vector<VkWriteDescriptorSet> writes;
    AppendDescriptorWrite(texture.set, writes, 0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, &image_info, nullptr);
    AppendDescriptorWrite(texture.set, writes, 1, VK_DESCRIPTOR_TYPE_SAMPLER, &sampler_info, nullptr);
    // Only a newly created set is written here, so no set that a pending batch has bound is ever
    // changed. The two info structures must live until this call.
    vkUpdateDescriptorSets(vk, 2, writes.data(), 0, nullptr);
    texture.width = width;
    texture.height = height;
  }
  // The copy and its barriers cannot be recorded inside the render pass that may be open.
  EndOpenRenderPass();
  const VkCommandBuffer cmd = open_batch.list->vkCommandBuffer();
  ImageBarrier(cmd, texture.image->image, VK_IMAGE_ASPECT_COLOR_BIT, texture.sync, kTransferDestination, true);
  VkBufferImageCopy region{};
  region.bufferOffset = offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {width, height, 1};
  vkCmdCopyBufferToImage(cmd, page->page->buffer, texture.image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                         &region);
  // Leaves the image in the layout its descriptor names, ready for the fragment shader.
  ImageBarrier(cmd, texture.image->image, VK_IMAGE_ASPECT_COLOR_BIT, texture.sync, kUiRead, false);
  texture.last_use = open_batch.sequence;
  ++ui_texture_uploads;
  return true;
}

// Records the stored frame as one render pass over `target`. The frame is read and not consumed,
// so it can be drawn again until DrawUiFrame replaces it. The canvas sides must be nonzero, as
// both are divided by.
bool State::RecordUiPass(VkImage target, SyncState& target_sync, std::string& report) {
  const UiFrame& frame = ui_frame;
  const std::uint64_t vertex_bytes = frame.vertices.size() * sizeof(UiVertex);
  const std::uint64_t index_bytes = frame.indices.size() * sizeof(std::uint16_t);
  UploadRange* page = nullptr;
  std::uint64_t offset = 0;
  VkResult result = VK_SUCCESS;
  // Vertices and indices share one range, with the indices directly behind the vertices.
  if (!AllocateUpload(vertex_bytes + index_bytes, page, offset, result)) {
    return WriteRefusal(report, "native-ui-frame-upload", result);
  }
  auto* placed = static_cast<std::uint8_t*>(page->page->mapped) + offset;
  std::memcpy(placed, frame.vertices.data(), vertex_bytes);
  std::memcpy(placed + vertex_bytes, frame.indices.data(), index_bytes);

  const VkDevice vk = device->vkDevice();
  auto pass = std::make_shared<GraphicsResources>(vk);
  // The view, framebuffer and pipeline must outlive the GPU's work, not just this call, so the
  // batch holds references to them.
  open_batch.keep_alive.push_back(pass);
  open_batch.keep_alive.push_back(ui_pipeline);
  const auto* pipeline = static_cast<const GraphicsPipeline*>(ui_pipeline.get());
  const std::uint32_t W = swapchain_width, H = swapchain_height;
  VkImageView view = VK_NULL_HANDLE;
  // The view's format has to match the colour attachment of the render pass made in
  // MakeUiPipeline.
  result = Note(pass->CreateView(target, VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 1, false, kIdentity,
                                 &view));
  if (result == VK_SUCCESS) result = Note(pass->CreateFramebuffer(pipeline->render_pass, view, W, H));
  if (result != VK_SUCCESS) return WriteRefusal(report, "native-ui-framebuffer", result);

  EndOpenRenderPass();
  const VkCommandBuffer cmd = open_batch.list->vkCommandBuffer();
  // Texture barriers are recorded before the pass begins, because layout changes of sampled images
  // are not allowed inside it. Unknown keys are passed over here and counted in the draw loop.
  for (const UiDraw& draw : frame.draws) {
    const auto found = ui_textures.find(draw.texture);
    if (found != ui_textures.end()) {
      ImageBarrier(cmd, found->second.image->image, VK_IMAGE_ASPECT_COLOR_BIT, found->second.sync, kUiRead, false);
    }
  }
  ImageBarrier(cmd, target, VK_IMAGE_ASPECT_COLOR_BIT, target_sync, kColorTarget, false);
  VkRenderPassBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  begin.renderPass = pipeline->render_pass;
  begin.framebuffer = pass->framebuffer;
  begin.renderArea = {{0, 0}, {W, H}};
  vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(W), static_cast<float>(H), 0.0f, 1.0f};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline->pipeline);
  // Lets the vertex shader scale canvas units by multiplying: a canvas 1280 wide gives 0.00078125.
  const float inverse[2] = {1.0f / frame.canvas[0], 1.0f / frame.canvas[1]};
  vkCmdPushConstants(cmd, ui_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 8, inverse);
  const VkBuffer buffer = page->page->buffer;
  const VkDeviceSize vertex_offset = offset;
  vkCmdBindVertexBuffers(cmd, 0, 1, &buffer, &vertex_offset);
  vkCmdBindIndexBuffer(cmd, buffer, offset + vertex_bytes, VK_INDEX_TYPE_UINT16);
  // Remembers the last bound set, so neighbouring draws with the same texture bind it once.
  VkDescriptorSet bound = VK_NULL_HANDLE;
  // Scissors arrive in canvas units: with a canvas 1280 wide and a target 2560 wide, sx is 2 and
  // an edge at 100 lands on pixel 200.
  const double sx = W / static_cast<double>(frame.canvas[0]), sy = H / static_cast<double>(frame.canvas[1]);
  for (const UiDraw& draw : frame.draws) {
    if (draw.index_count == 0) continue;
    const auto found = ui_textures.find(draw.texture);
    // A draw may name a texture that was released after the frame was stored; it is skipped and
    // counted, and the rest of the frame still draws.
    if (found == ui_textures.end()) {
      ++ui_draws_skipped;
      continue;
    }
    VkRect2D scissor{{0, 0}, {W, H}};
    if (draw.scissor) {
      const std::int32_t left = ScissorEdge(draw.scissor_rect[0] * sx, W);
      const std::int32_t top = ScissorEdge(draw.scissor_rect[1] * sy, H);
      const std::int32_t right = ScissorEdge(draw.scissor_rect[2] * sx, W);
      const std::int32_t bottom = ScissorEdge(draw.scissor_rect[3] * sy, H);
      // An empty or inverted rectangle would draw nothing, and the unsigned casts below would turn
      // a negative size into a huge one.
      if (left >= right || top >= bottom) continue;
      scissor = {{left, top}, {static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)}};
    } else if (W == 0 || H == 0) {
      continue;
    }
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    if (found->second.set != bound) {
      bound = found->second.set;
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, ui_layout, 0, 1, &bound, 0, nullptr);
    }
    // Both offsets count from the start of the frame's own arrays, since the buffers were bound at
    // their place in the page. The vertex offset lets 16-bit indices reach further: index 10 with
    // offset 70000 reads vertex 70010.
    vkCmdDrawIndexed(cmd, draw.index_count, 1, draw.first_index, draw.vertex_offset, 0);
    // Stamped only for textures really drawn, so that a later release or resize waits for this
    // batch.
    found->second.last_use = open_batch.sequence;
  }
  vkCmdEndRenderPass(cmd);
  ++ui_frames_drawn;
  return true;
}

// The batch is opened first because both the pipeline setup and the texture write record into it.
// Those two helpers fill the report themselves when they fail, so their false is passed on as it
// is.
bool Backend::UploadUiTexture(std::uint32_t key, std::uint32_t width, std::uint32_t height,
                              const std::vector<std::uint8_t>& rgba, std::string& report) {
  State& s = *state_;
  if (!s.MayRecord()) return WriteRefusal(report, "native-ui-owner-or-state", kVkUnknown);
  const char* reason = nullptr;
  VkResult result = VK_SUCCESS;
  if (!s.OpenBatch(reason, result)) return WriteRefusal(report, reason, result);
  if (!s.EnsureUiPipeline(report)) return false;
  if (!s.WriteUiTexture(key, width, height, rgba.data(), report)) return false;
  // Reported as the fence: the sequence of the batch that holds this upload.
  const std::uint64_t fence = s.ui_textures[key].last_use;
  if (!s.CountRecorded(reason, result)) return WriteRefusal(report, reason, result);
  report = fmt::format(R"({{"uploaded":true,"key":{},"size":[{},{}],"fence":{}}})", key, width, height, fence);
  return true;
}

// Needs the owner thread but no open batch, as nothing is recorded. Key 0 and unknown keys count
// as released without any change, so a repeated release does no harm and the white texture stays.
bool Backend::ReleaseUiTexture(std::uint32_t key, std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) return WriteRefusal(report, "native-ui-release-owner", kVkUnknown);
  const auto found = s.ui_textures.find(key);
  if (key == 0 || found == s.ui_textures.end()) {
    report = fmt::format(R"({{"released":true,"key":{},"ui_texture":false}})", key);
    return true;
  }
  // Copied out because the entry is moved from or erased before the report is written.
  const std::uint64_t last_use = found->second.last_use;
  const bool deferred = s.CompletedSequence() < last_use;
  if (deferred) s.retired_ui_textures.push_back(std::move(found->second));
  s.ui_textures.erase(found);
  report = fmt::format(R"({{"released":true,"key":{},"ui_texture":true,"deferred":{},"last_use_fence":{}}})", key,
                       deferred, last_use);
  return true;
}

// Replaces the stored frame as a whole and records nothing; drawing waits for RecordUiPass.
bool Backend::DrawUiFrame(UiFrame frame, std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) return WriteRefusal(report, "native-ui-frame-owner", kVkUnknown);
  s.ui_frame = std::move(frame);
  // The counts come from the stored frame, since the parameter has been moved from.
  report = fmt::format(R"({{"set":true,"vertices":{},"indices":{},"draws":{}}})", s.ui_frame.vertices.size(),
                       s.ui_frame.indices.size(), s.ui_frame.draws.size());
  return true;
}

}  // namespace gpu::vulkan

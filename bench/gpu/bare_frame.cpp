// The floor of the stand-in title's frame: a bare Vulkan program that shows a
// 1280x720 scene in a 1280x720 window with one output pass (the scene image
// filtered into the swapchain image) and one UI pass (a blended panel over
// it), then presents, one frame in flight, without vsync. The device and the
// swapchain come from the Vulkan backend's start; every frame after that is
// plain Vulkan.
//
// Run by gpu_frame_ratio_bench on its X server, or by hand on any X display:
//   build/bench/bin/gpu_bare_frame [frames]
// Prints "bare_frame_us <median> <p95> <mean>" (present-to-present, after a
// warm-up).

#include <SDL.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "gpu/host/failure_channel.h"
#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/state.h"
#include "platform/window.h"
#include "support/shader_file.h"

namespace {

// Measures the time from one presented frame to the next with as little work per frame as the
// picture allows. main starts the backend, and Prepare fills an Objects with what the frames
// reuse, including a scene image copied once through a staging buffer. Frame then records and
// submits the same two render passes again and again, picking the framebuffer and semaphore by the
// swapchain index it acquires. A single command buffer, fence and acquire semaphore serve the
// whole run, so Frame must wait for its own work before it returns. Objects has to be gone before
// the backend is released, because its destructor calls into the backend's device.
constexpr std::uint32_t kWidth = 1280, kHeight = 720;
// Frames run before intervals are kept. With the default of 300, the loop runs 330 frames and
// records 300 intervals.
constexpr int kWarmup = 30;

// Returns 1 so that a caller can report and set the exit status in one expression, as in code =
// Fail(...).
int Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "gpu_bare_frame: %s %s\n", what, detail.c_str());
  return 1;
}

// The title's picture: its grey background, the quad and the badge.
std::vector<std::uint8_t> ScenePixels() {
  // Four bytes per pixel with no row padding: 1280 * 720 * 4 = 3,686,400 bytes. Prepare sizes the
  // staging buffer from this vector, and its copy region assumes tightly packed rows.
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // Row-major offset. The quad's first pixel, x 320 and y 180, starts at byte (180 * 1280 +
      // 320) * 4 = 922,880.
      std::uint8_t* p = &pixels[(std::size_t{y} * kWidth + x) * 4];
      std::uint8_t r = 0x40, g = 0x40, b = 0x40;
      // Lower bounds are inclusive and upper bounds exclusive, so the quad is 640x360 and sits in
      // the middle of the picture with equal margins on opposite sides.
      if (x >= 320 && x < 960 && y >= 180 && y < 540) r = 0xC0, g = 0x60, b = 0x30;
      if (x >= 1100 && x < 1240 && y >= 40 && y < 100) r = 0xF0, g = 0xF0, b = 0xF0;
      // Red comes first, to match the R8G8B8A8 format Prepare gives the scene image. The swapchain
      // views are B8G8R8A8, but sampling and attachment writes go by component, so nothing has to
      // be swapped here.
      p[0] = r, p[1] = g, p[2] = b, p[3] = 0xFF;
    }
  }
  return pixels;
}

// Owns the Vulkan objects the frames use, but only borrows the device and the allocator. Handles
// start out null, so the destructor can also run after a Prepare that stopped halfway.
struct Objects {
  VkDevice device = VK_NULL_HANDLE;
  VmaAllocator allocator = nullptr;
  VkImage scene = VK_NULL_HANDLE;
  VmaAllocation scene_memory = nullptr;
  VkImageView scene_view = VK_NULL_HANDLE;
  VkBuffer staging = VK_NULL_HANDLE;
  VmaAllocation staging_memory = nullptr;
  VkSampler sampler = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
  // Has no destroy call of its own: it is freed with descriptor_pool, just as commands is freed
  // with pool.
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkPipelineLayout output_layout = VK_NULL_HANDLE, ui_layout = VK_NULL_HANDLE;
  VkRenderPass output_pass = VK_NULL_HANDLE, ui_pass = VK_NULL_HANDLE;
  // In the order of Prepare's name list: output vertex, output fragment, UI vertex, UI fragment.
  std::array<VkShaderModule, 4> modules{};
  VkPipeline output_pipeline = VK_NULL_HANDLE, ui_pipeline = VK_NULL_HANDLE;
  // views, framebuffers and rendered run in parallel, with one entry per swapchain image, and are
  // indexed by the image index that the acquire returns.
  std::vector<VkImageView> views;
  std::vector<VkFramebuffer> framebuffers;
  // One semaphore per swapchain image and not one for the run: the frame's fence says nothing
  // about when the present has finished waiting on its semaphore. Getting the same image back from
  // an acquire does.
  std::vector<VkSemaphore> rendered;
  // One is enough because Frame waits for the submission that consumes it before the next acquire
  // signals it again.
  VkSemaphore acquired = VK_NULL_HANDLE;
  VkFence done = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = VK_NULL_HANDLE;

  ~Objects() {
    // Prepare sets device before it creates anything, so a null device means there is nothing to
    // destroy.
    if (device == VK_NULL_HANDLE) return;
    // The fence covers submitted commands but not the present's use of its semaphore, so the
    // device is drained before anything is destroyed.
    vkDeviceWaitIdle(device);
    // Vulkan's destroy calls ignore null handles, which is why these need no checks after a
    // partial Prepare.
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyFence(device, done, nullptr);
    vkDestroySemaphore(device, acquired, nullptr);
    for (VkSemaphore semaphore : rendered) vkDestroySemaphore(device, semaphore, nullptr);
    for (VkFramebuffer framebuffer : framebuffers) vkDestroyFramebuffer(device, framebuffer, nullptr);
    for (VkImageView view : views) vkDestroyImageView(device, view, nullptr);
    vkDestroyPipeline(device, ui_pipeline, nullptr);
    vkDestroyPipeline(device, output_pipeline, nullptr);
    for (VkShaderModule module : modules) vkDestroyShaderModule(device, module, nullptr);
    vkDestroyRenderPass(device, ui_pass, nullptr);
    vkDestroyRenderPass(device, output_pass, nullptr);
    vkDestroyPipelineLayout(device, ui_layout, nullptr);
    vkDestroyPipelineLayout(device, output_layout, nullptr);
    vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
    vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    vkDestroySampler(device, sampler, nullptr);
    if (staging != VK_NULL_HANDLE) vmaDestroyBuffer(allocator, staging, staging_memory);
    vkDestroyImageView(device, scene_view, nullptr);
    if (scene != VK_NULL_HANDLE) vmaDestroyImage(allocator, scene, scene_memory);
  }
};

// Wraps a SPIR-V file in a shader module. An empty file or a refused creation gives a null handle,
// which Prepare reports with the file's name.
VkShaderModule Module(VkDevice device, const char* name) {
  const auto code = gpu::vulkan::test::ReadShaderFile(QUENMARK_BENCH_SHADERS, name);
  VkShaderModuleCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // codeSize counts bytes although pCode points to 32-bit words, and Vulkan requires it to be a
  // multiple of four.
  info.codeSize = code->size();
  info.pCode = reinterpret_cast<const std::uint32_t*>(code->data());
  VkShaderModule module = VK_NULL_HANDLE;
  if (code->empty() || vkCreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS) return VK_NULL_HANDLE;
  return module;
}

// Builds a render pass with one colour attachment for either half of the frame. The two results
// differ only in load operation and layouts, so they stay compatible and can share the
// framebuffers that Prepare creates against output_pass.
VkRenderPass Pass(VkDevice device, VkAttachmentLoadOp load, VkImageLayout initial) {
  VkAttachmentDescription attachment{};
  attachment.format = VK_FORMAT_B8G8R8A8_UNORM;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = load;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  attachment.initialLayout = initial;
  // The load operation also tells which pass this is. DONT_CARE marks the first one, which leaves
  // the image as a colour attachment for the next; LOAD marks the last one, which hands it over in
  // the layout that presenting needs.
  attachment.finalLayout = load == VK_ATTACHMENT_LOAD_OP_LOAD ? VK_IMAGE_LAYOUT_PRESENT_SRC_KHR
                                                              : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &reference;
  // The acquire's semaphore (or the output pass) comes before the writes.
  VkSubpassDependency dependency{};
  dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
  dependency.dstSubpass = 0;
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  // Read access is included because loading the attachment and blending over it both read what the
  // output pass wrote.
  dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT;
  VkRenderPassCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  info.attachmentCount = 1;
  info.pAttachments = &attachment;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = 1;
  info.pDependencies = &dependency;
  VkRenderPass pass = VK_NULL_HANDLE;
  vkCreateRenderPass(device, &info, nullptr, &pass);
  return pass;
}

// Builds a pipeline for one of the two passes. No vertex buffers are declared, so the vertex
// shader has to produce its positions without vertex attributes. The state structs are locals,
// which is fine because Vulkan reads them only during the create call.
VkPipeline Pipeline(VkDevice device, VkRenderPass pass, VkPipelineLayout layout, VkShaderModule vertex,
                    VkShaderModule fragment, bool blended, VkPrimitiveTopology topology) {
  std::array<VkPipelineShaderStageCreateInfo, 2> stages{};
  stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vertex,
               "main", nullptr};
  stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, fragment,
               "main", nullptr};
  VkPipelineVertexInputStateCreateInfo input{};
  input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  VkPipelineInputAssemblyStateCreateInfo assembly{};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  assembly.topology = topology;
  // Viewport and scissor are baked in, as no dynamic state is declared. Another window size needs
  // new pipelines as well as new framebuffers.
  const VkViewport viewport{0, 0, static_cast<float>(kWidth), static_cast<float>(kHeight), 0, 1};
  const VkRect2D scissor{{0, 0}, {kWidth, kHeight}};
  VkPipelineViewportStateCreateInfo viewports{};
  viewports.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewports.viewportCount = 1;
  viewports.pViewports = &viewport;
  viewports.scissorCount = 1;
  viewports.pScissors = &scissor;
  VkPipelineRasterizationStateCreateInfo raster{};
  raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo multisample{};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend{};
  blend.blendEnable = blended ? VK_TRUE : VK_FALSE;
  // Ordinary alpha blending with colour not premultiplied: a source alpha of 0.75 gives 0.75 of
  // the source colour plus 0.25 of what is already there.
  blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
  blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend.colorBlendOp = VK_BLEND_OP_ADD;
  // Alpha uses ONE for the source so that coverage adds up properly: 0.75 drawn over an opaque 1.0
  // gives 0.75 + 0.25 * 1.0 = 1.0, and the target stays opaque.
  blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend.alphaBlendOp = VK_BLEND_OP_ADD;
  blend.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo blending{};
  blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blending.attachmentCount = 1;
  blending.pAttachments = &blend;
  VkGraphicsPipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  info.stageCount = 2;
  info.pStages = stages.data();
  info.pVertexInputState = &input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewports;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pColorBlendState = &blending;
  info.layout = layout;
  info.renderPass = pass;
  VkPipeline pipeline = VK_NULL_HANDLE;
  vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  return pipeline;
}

// Records a layout change for a single-mip, single-layer colour image. It waits on all commands on
// both sides, which is broad but costs the measured frames nothing, since only the upload in
// Prepare uses it.
void Barrier(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags source,
             VkAccessFlags destination) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = source;
  b.dstAccessMask = destination;
  b.oldLayout = from;
  b.newLayout = to;
  // Both families are ignored because the image stays on one queue family and no ownership
  // transfer takes place.
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                       0, nullptr, 1, &b);
}

// Makes everything the frames use and uploads the scene once.
bool Prepare(gpu::vulkan::State& s, Objects& o, std::string& error) {
  // Setting o.device first arms the destructor, so each early return below still releases what was
  // made up to that point.
  const VkDevice device = o.device = s.device->vkDevice();
  o.allocator = s.Allocator();
  VkImageCreateInfo image{};
  image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image.imageType = VK_IMAGE_TYPE_2D;
  image.format = VK_FORMAT_R8G8B8A8_UNORM;
  image.extent = {kWidth, kHeight, 1};
  image.mipLevels = image.arrayLayers = 1;
  image.samples = VK_SAMPLE_COUNT_1_BIT;
  image.tiling = VK_IMAGE_TILING_OPTIMAL;
  // TRANSFER_DST is for the one upload, SAMPLED for the output pass that reads the image in each
  // frame.
  image.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  VmaAllocationCreateInfo where{};
  where.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  if (vmaCreateImage(o.allocator, &image, &where, &o.scene, &o.scene_memory, nullptr) != VK_SUCCESS) {
    // The comma operator stores the message and then returns false. The other failures below use
    // the same form, and main prints the message.
    return error = "scene image", false;
  }
  VkImageViewCreateInfo view{};
  view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view.image = o.scene;
  view.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view.format = image.format;
  view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCreateImageView(device, &view, nullptr, &o.scene_view);

  const std::vector<std::uint8_t> pixels = ScenePixels();
  VkBufferCreateInfo buffer{};
  buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer.size = pixels.size();
  buffer.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  where.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
  where.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
  // Receives the address of the persistent mapping asked for by the MAPPED flag, so no map or
  // unmap calls are needed.
  VmaAllocationInfo mapped{};
  if (vmaCreateBuffer(o.allocator, &buffer, &where, &o.staging, &o.staging_memory, &mapped) != VK_SUCCESS ||
      mapped.pMappedData == nullptr) {
    return error = "staging buffer", false;
  }
  std::memcpy(mapped.pMappedData, pixels.data(), pixels.size());
  // Makes the written bytes visible to the device if the memory is not host-coherent; on coherent
  // memory it has no effect. It must come after the copy and before the submission.
  vmaFlushAllocation(o.allocator, o.staging_memory, 0, VK_WHOLE_SIZE);

  VkSamplerCreateInfo sampler{};

  sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  sampler.magFilter = sampler.minFilter = VK_FILTER_LINEAR;
  // Clamping keeps linear filtering at the picture's border from mixing in texels from the
  // opposite edge.
  sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  vkCreateSampler(device, &sampler, nullptr, &o.sampler);
  VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                       nullptr};
  VkDescriptorSetLayoutCreateInfo set_layout{};
  set_layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_layout.bindingCount = 1;
  set_layout.pBindings = &binding;
  vkCreateDescriptorSetLayout(device, &set_layout, nullptr, &o.set_layout);
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
  VkDescriptorPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool.maxSets = 1;
  pool.poolSizeCount = 1;
  pool.pPoolSizes = &size;
  vkCreateDescriptorPool(device, &pool, nullptr, &o.descriptor_pool);
  VkDescriptorSetAllocateInfo set{};
  set.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set.descriptorPool = o.descriptor_pool;
  set.descriptorSetCount = 1;
  set.pSetLayouts = &o.set_layout;
  vkAllocateDescriptorSets(device, &set, &o.set);
  // The layout named here must be the one the scene is in when it is sampled. The second barrier
  // of the upload below puts it there.
  VkDescriptorImageInfo described{o.sampler, o.scene_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = o.set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &described;
  vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);

  VkPipelineLayoutCreateInfo layout{};

  layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout.setLayoutCount = 1;
  layout.pSetLayouts = &o.set_layout;
  vkCreatePipelineLayout(device, &layout, nullptr, &o.output_layout);
  // 32 bytes hold the eight floats Frame pushes. The stage flags and the range must agree with its
  // vkCmdPushConstants call.
  const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32};
  // The struct is reused for the UI layout. A count of zero makes Vulkan ignore the set layout
  // pointer left from above, so the UI pass binds no descriptor set.
  layout.setLayoutCount = 0;
  layout.pushConstantRangeCount = 1;
  layout.pPushConstantRanges = &push;
  vkCreatePipelineLayout(device, &layout, nullptr, &o.ui_layout);
  // Starting from UNDEFINED lets the old contents be dropped, so the output draw has to cover the
  // whole image.
  o.output_pass = Pass(device, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED);
  // The initial layout must equal the final layout of the output pass, which runs just before this
  // one on the same image.
  o.ui_pass = Pass(device, VK_ATTACHMENT_LOAD_OP_LOAD, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  const char* names[4] = {"bare_output.vert.spv", "bare_output.frag.spv", "bare_ui.vert.spv", "bare_ui.frag.spv"};
  for (int i = 0; i < 4; ++i) {
    o.modules[i] = Module(device, names[i]);
    if (o.modules[i] == VK_NULL_HANDLE) return error = std::string("shader ") + names[i], false;
  }
  o.output_pipeline = Pipeline(device, o.output_pass, o.output_layout, o.modules[0], o.modules[1], false,
                               VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  o.ui_pipeline = Pipeline(device, o.ui_pass, o.ui_layout, o.modules[2], o.modules[3], true,
                           VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
  if (o.output_pipeline == VK_NULL_HANDLE || o.ui_pipeline == VK_NULL_HANDLE) return error = "pipelines", false;

  for (const gpu::vulkan::SwapchainImage& target : s.swapchain_images) {
    // The view description from the scene is reused: only image and format change, while the 2D
    // type and the single mip and layer carry over.
    view.image = target.image;
    // Must be the same format as the attachment in Pass, or the framebuffer does not match its
    // render pass.
    view.format = VK_FORMAT_B8G8R8A8_UNORM;
    VkImageView target_view = VK_NULL_HANDLE;
    vkCreateImageView(device, &view, nullptr, &target_view);
    o.views.push_back(target_view);
    VkFramebufferCreateInfo framebuffer{};
    framebuffer.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    // Also used with ui_pass in Frame. Vulkan allows this for compatible passes, and these two
    // have the same attachment format and sample count.
    framebuffer.renderPass = o.output_pass;
    framebuffer.attachmentCount = 1;
    framebuffer.pAttachments = &target_view;
    framebuffer.width = kWidth;
    framebuffer.height = kHeight;
    framebuffer.layers = 1;
    VkFramebuffer made = VK_NULL_HANDLE;
    vkCreateFramebuffer(device, &framebuffer, nullptr, &made);
    o.framebuffers.push_back(made);
    VkSemaphoreCreateInfo semaphore{};
    semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore rendered = VK_NULL_HANDLE;
    vkCreateSemaphore(device, &semaphore, nullptr, &rendered);
    o.rendered.push_back(rendered);
  }
  VkSemaphoreCreateInfo semaphore{};
  semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  vkCreateSemaphore(device, &semaphore, nullptr, &o.acquired);
  VkFenceCreateInfo fence{};
  fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Created unsignalled, as vkQueueSubmit requires. Each later use restores that state with a
  // reset after the wait.
  vkCreateFence(device, &fence, nullptr, &o.done);
  VkCommandPoolCreateInfo command_pool{};
  command_pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets the one command buffer be recorded again: vkBeginCommandBuffer resets it implicitly,
  // which is only allowed with this flag.
  command_pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  command_pool.queueFamilyIndex = s.device->queueFamilyIndex();
  vkCreateCommandPool(device, &command_pool, nullptr, &o.pool);
  VkCommandBufferAllocateInfo command{};
  command.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  command.commandPool = o.pool;
  command.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  command.commandBufferCount = 1;
  vkAllocateCommandBuffers(device, &command, &o.commands);

  // The scene, uploaded once.
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(o.commands, &begin);
  // UNDEFINED as the old layout discards the contents, which is fine for a new image, and there
  // are no earlier writes to wait for, hence the source access of 0.
  Barrier(o.commands, o.scene, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
          VK_ACCESS_TRANSFER_WRITE_BIT);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {kWidth, kHeight, 1};
  vkCmdCopyBufferToImage(o.commands, o.staging, o.scene, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  // Makes the copied texels visible to shader reads and moves the image to its lasting layout. The
  // frames never change it again, so they need no barrier for the scene.
  Barrier(o.commands, o.scene, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
  vkEndCommandBuffer(o.commands);
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &o.commands;
  {
    // Vulkan requires access to a queue to be externally synchronised, and this queue belongs to
    // the backend. The lock ends before the fence wait, so the queue is not held while the GPU
    // works.
    std::lock_guard lock(s.queue->mutex());
    vkQueueSubmit(s.queue->vkQueue(), 1, &submit, o.done);
  }
  // The command buffer is recorded again by the first frame, so the upload must have finished by
  // then.
  vkWaitForFences(device, 1, &o.done, VK_TRUE, UINT64_MAX);
  vkResetFences(device, 1, &o.done);
  return true;
}

// One frame: acquire, the output pass, the UI pass, submit, present, and the
// wait for the frame's work.
bool Frame(gpu::vulkan::State& s, Objects& o) {
  std::uint32_t index = 0;
  // Waits without a time limit for an image. The index can come back before the image is free to
  // write; the semaphore, not this return, orders the GPU's work after its release.
  if (vkAcquireNextImageKHR(o.device, s.swapchain, UINT64_MAX, o.acquired, VK_NULL_HANDLE, &index) != VK_SUCCESS) {
    return false;
  }
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(o.commands, &begin);
  VkRenderPassBeginInfo pass{};
  pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  pass.renderPass = o.output_pass;
  pass.framebuffer = o.framebuffers[index];
  pass.renderArea = {{0, 0}, {kWidth, kHeight}};
  vkCmdBeginRenderPass(o.commands, &pass, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(o.commands, VK_PIPELINE_BIND_POINT_GRAPHICS, o.output_pipeline);
  vkCmdBindDescriptorSets(o.commands, VK_PIPELINE_BIND_POINT_GRAPHICS, o.output_layout, 0, 1, &o.set, 0, nullptr);
  vkCmdDraw(o.commands, 3, 1, 0, 0);
  vkCmdEndRenderPass(o.commands);
  // Framebuffer and render area stay as set for the output pass, so the panel lands on the same
  // image.
  pass.renderPass = o.ui_pass;
  vkCmdBeginRenderPass(o.commands, &pass, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(o.commands, VK_PIPELINE_BIND_POINT_GRAPHICS, o.ui_pipeline);
  // Eight floats of four bytes fill the 32-byte range of ui_layout exactly.
  const float panel[8] = {-0.9f, 0.6f, -0.2f, 0.9f, 0.05f, 0.08f, 0.2f, 0.75f};
  vkCmdPushConstants(o.commands, o.ui_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                     sizeof panel, panel);
  // Four vertices as a strip make two triangles, whereas the output draw's three make a single
  // one.
  vkCmdDraw(o.commands, 4, 1, 0, 0);
  vkCmdEndRenderPass(o.commands);
  vkEndCommandBuffer(o.commands);
  // Has to match the source stage of the dependency in Pass. That chains the output pass's layout
  // transition behind the semaphore; otherwise the image could be changed before the presentation
  // engine lets go of it.
  const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &o.acquired;
  submit.pWaitDstStageMask = &wait_stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &o.commands;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &o.rendered[index];
  VkPresentInfoKHR present{};
  present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = &o.rendered[index];
  present.swapchainCount = 1;
  present.pSwapchains = &s.swapchain;
  present.pImageIndices = &index;
  VkResult presented;
  {
    std::lock_guard lock(s.queue->mutex());
    // Returns before the fence wait on purpose: a failed submission never signals the fence, and
    // the wait has no time limit.
    if (vkQueueSubmit(s.queue->vkQueue(), 1, &submit, o.done) != VK_SUCCESS) return false;
    presented = vkQueuePresentKHR(s.queue->vkQueue(), &present);
  }
  // This wait is what allows a single command buffer, fence and acquire semaphore, and it puts the
  // GPU's time inside the measured interval.
  vkWaitForFences(o.device, 1, &o.done, VK_TRUE, UINT64_MAX);
  vkResetFences(o.device, 1, &o.done);
  // Checked only after the wait, so the fence is reset even when the present failed. A suboptimal
  // present still showed the image and counts as a frame.
  return presented == VK_SUCCESS || presented == VK_SUBOPTIMAL_KHR;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one frame is measured, so the statistics below never divide by zero. An argument that
  // is not a number becomes 0 through atoi and is then raised to 1.
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  // The final 0 keeps a value that is already set, so the environment can choose another driver.
  // It has to run before the backend starts Vulkan.
  setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return Fail("no video", SDL_GetError());
  SDL_Window* window = SDL_CreateWindow("bare frame", 0, 0, kWidth, kHeight, SDL_WINDOW_SHOWN);
  if (window == nullptr) return Fail("no window", SDL_GetError());
  // Declared outside the block below, whose end destroys the backend while the window it presents
  // to still exists.
  int code = 0;
  {
    gpu::vulkan::Backend backend(std::make_shared<gpu::FailureChannel>());
    gpu::RenderMode mode;
    mode.api = 1;
    gpu::PresentOptions options;
    options.vsync = false;
    std::string report;
    const auto native = quenmark::platform::MakeNativeWindow(quenmark::platform::HandleOfSdlWindow(window));
    // The steps run in order and stop at the first failure, leaving report to be printed.
    if (!backend.Initialize(report, mode) || !backend.Attach(native, report, options) || !backend.WaitIdle(report)) {
      code = Fail("backend start", report);
    } else {
      gpu::vulkan::State& s = backend.state();
      std::vector<std::int64_t> intervals;
      {
        // This inner scope ends before Detach and Release, so the destructor still finds a live
        // device, also when Prepare or a frame failed.
        Objects objects;
        std::string error;
        if (!Prepare(s, objects, error)) {
          code = Fail("prepare", error);
        } else {
          auto last = std::chrono::steady_clock::now();
          for (int i = 0; i < kWarmup + frames && code == 0; ++i) {
            SDL_PumpEvents();
            if (!Frame(s, objects)) code = Fail("frame", std::to_string(i));
            // Taken after Frame returns, so an interval spans the event pump, recording,
            // submission, present and fence wait of one frame.
            const auto now = std::chrono::steady_clock::now();
            if (i >= kWarmup) {
              intervals.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
            }
            // Updated during the warm-up too, so the first kept interval starts at the end of the
            // last warm-up frame.
            last = now;
          }
        }
      }
      // A run that failed prints no figures, even if some intervals were collected.
      if (code == 0) {
        const std::int64_t sum = std::accumulate(intervals.begin(), intervals.end(), std::int64_t{0});
        std::sort(intervals.begin(), intervals.end());
        // Index-based percentiles on the sorted list, without interpolation: 300 intervals give
        // index 150 for the median and 300 * 95 / 100 = 285 for p95. The mean is cut to whole
        // microseconds.
        std::printf("bare_frame_us %lld %lld %lld\n", static_cast<long long>(intervals[intervals.size() / 2]),
                    static_cast<long long>(intervals[intervals.size() * 95 / 100]),
                    static_cast<long long>(sum / static_cast<std::int64_t>(intervals.size())));
      }
      backend.Detach(report);
      backend.Release(report);
    }
  }
  SDL_DestroyWindow(window);
  SDL_Quit();
  return code;
}

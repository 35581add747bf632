/*
 * Turns a pipeline description into a Vulkan pipeline together with the render pass it was
 * compiled against. The fixed state arrives as an array of words, which small decoders turn into
 * Vulkan enums, refusing blend codes they do not cover. The vertex SPIR-V is scanned first, so
 * that only attributes the shader reads are declared. Handles go into a shared holder as they are
 * made, which lets any early return release them, and the caller's pointer is set only at the very
 * end. Shader modules live just long enough for the pipeline to be compiled.
 */
#include "gpu/vulkan/graphics_pipeline.h"

#include <array>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

#include "gpu/vulkan/render_pass.h"

namespace gpu::vulkan {
namespace {

constexpr std::int64_t kInvalidShader = -1000012000;  // VK_ERROR_INVALID_SHADER_NV
// The blend word for source ONE, destination ZERO, ADD in both halves: bits 0-4 and 16-20 hold 1,
// and the other fields hold 0. That equation writes the source unchanged, so blending can be
// switched off for it.
constexpr std::uint32_t kNoBlending = 0x00010001;
constexpr std::uint32_t kOpDecorate = 71;
constexpr std::uint32_t kOpVariable = 59;
constexpr std::uint32_t kDecorationLocation = 30;
constexpr std::uint32_t kStorageInput = 1;

// Block words.
enum Word : std::size_t {
  // The enumerators index the array returned by description.state.Words(), and their values come
  // from their order alone, from 0 here to 20 for kSlopeBias. Inserting or moving one shifts all
  // that follow, so the order must stay in step with that array.
  kBlend = 0,
  kWriteMask,
  kDepthTest,
  kDepthWrite,
  kDepthCompare,
  kCullFront,
  kCullBack,
  kFrontCcw,
  kSamples,
  kHasDepth,
  kPrimitiveClass,
  kAlphaToCoverage,
  kStencil,
  kFrontStencil,
  kBackStencil,
  kStencilRead,
  kStencilWrite,
  kDepthOnly,
  kHasColor,
  kDepthBias,
  kSlopeBias
};

struct VertexFormat {
  std::uint32_t dxgi;
  VkFormat vk;
};
// Formats accepted for vertex attributes, a separate list from the sampled texture formats: it has
// integer and signed types and no block-compressed ones.
constexpr std::array<VertexFormat, 22> kVertexFormats{{
    {2, VK_FORMAT_R32G32B32A32_SFLOAT}, {3, VK_FORMAT_R32G32B32A32_UINT},    {6, VK_FORMAT_R32G32B32_SFLOAT},
    {7, VK_FORMAT_R32G32B32_UINT},      {10, VK_FORMAT_R16G16B16A16_SFLOAT}, {11, VK_FORMAT_R16G16B16A16_UNORM},
    {12, VK_FORMAT_R16G16B16A16_UINT},  {13, VK_FORMAT_R16G16B16A16_SNORM},  {14, VK_FORMAT_R16G16B16A16_SINT},
    {16, VK_FORMAT_R32G32_SFLOAT},      {17, VK_FORMAT_R32G32_UINT},         {28, VK_FORMAT_R8G8B8A8_UNORM},
    {30, VK_FORMAT_R8G8B8A8_UINT},      {31, VK_FORMAT_R8G8B8A8_SNORM},      {32, VK_FORMAT_R8G8B8A8_SINT},
    {34, VK_FORMAT_R16G16_SFLOAT},      {35, VK_FORMAT_R16G16_UNORM},        {36, VK_FORMAT_R16G16_UINT},
    {37, VK_FORMAT_R16G16_SNORM},       {38, VK_FORMAT_R16G16_SINT},         {41, VK_FORMAT_R32_SFLOAT},
    {42, VK_FORMAT_R32_UINT},
}};

// A number missing from the table gives VK_FORMAT_UNDEFINED, which CreateGraphicsPipeline turns
// into a refusal.
VkFormat VertexFormatOf(std::uint32_t dxgi) {
  for (const VertexFormat& format : kVertexFormats) {
    if (format.dxgi == dxgi) return format.vk;
  }
  return VK_FORMAT_UNDEFINED;
}

// Colour and alpha factors of a guest factor code; false for an invalid code.
bool BlendFactors(std::uint32_t code, VkBlendFactor& color, VkBlendFactor& alpha) {
  // Each row pairs the factor for the colour equation with its counterpart for the alpha equation.
  // Code 4, for example, is SRC_COLOR for colour but SRC_ALPHA for alpha.
  struct Row {
    VkBlendFactor color, alpha;
  };
  // The array index is the code itself. Rows 2 and 3 are placeholders that keep the later rows in
  // position; the check below rejects those codes before the table is read. Codes 14 and 15 give
  // the same factors as 12 and 13.
  static constexpr Row kRows[17] = {
      {VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO},
      {VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE},
      {VK_BLEND_FACTOR_MAX_ENUM, VK_BLEND_FACTOR_MAX_ENUM},
      {VK_BLEND_FACTOR_MAX_ENUM, VK_BLEND_FACTOR_MAX_ENUM},
      {VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_SRC_ALPHA},
      {VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
      {VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_SRC_ALPHA},
      {VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
      {VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_DST_ALPHA},
      {VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA},
      {VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_DST_ALPHA},
      {VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA},
      {VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_CONSTANT_ALPHA},
      {VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA},
      {VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_CONSTANT_ALPHA},
      {VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA},
      {VK_BLEND_FACTOR_SRC_ALPHA_SATURATE, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE},
  };
  // Callers pass five bits, so codes up to 31 can arrive and anything above 16 would read past the
  // table. On false both outputs keep their former values.
  if (code > 16 || code == 2 || code == 3) return false;
  color = kRows[code].color;
  alpha = kRows[code].alpha;
  return true;
}

bool BlendOp(std::uint32_t code, VkBlendOp& op) {
  // The table is needed because the codes are not in Vulkan's order: code 2 is MIN here, while the
  // Vulkan enumerator with value 2 is REVERSE_SUBTRACT.
  static constexpr VkBlendOp kOps[5] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_MIN, VK_BLEND_OP_MAX,
                                        VK_BLEND_OP_REVERSE_SUBTRACT};
  // The field is three bits wide, so 5 to 7 can arrive and have no row.
  if (code > 4) return false;
  op = kOps[code];
  return true;
}

// Unpacks four 3-bit fields: compare in bits 0-2, then fail, pass and depth-fail. The casts work
// because Vulkan numbers its eight stencil operations and eight compare operations from 0 to 7.
// For word 0x87 the compare is 7 (ALWAYS), fail is 0 (KEEP), pass is 2 (REPLACE) and depth-fail is
// 0 (KEEP). The reference value stays 0 here, as draws set it dynamically.
VkStencilOpState StencilFace(std::uint32_t word, std::uint32_t read_mask, std::uint32_t write_mask) {
  VkStencilOpState face{};
  face.failOp = static_cast<VkStencilOp>(word >> 3 & 7);
  face.passOp = static_cast<VkStencilOp>(word >> 6 & 7);
  face.depthFailOp = static_cast<VkStencilOp>(word >> 9 & 7);
  face.compareOp = static_cast<VkCompareOp>(word & 7);
  face.compareMask = read_mask;
  face.writeMask = write_mask;
  return face;
}

// Copies the bytes into properly aligned words for the scan. The division rounds down, so one to
// three trailing bytes are dropped here; the stage loop in CreateGraphicsPipeline refuses such a
// module later.
std::vector<std::uint32_t> Words(const PipelineShader& shader) {
  std::vector<std::uint32_t> words(shader.module->size() / 4);
  std::memcpy(words.data(), shader.module->data(), words.size() * 4);
  return words;
}

// The null and empty tests come first because Words and the stage loop dereference the module
// without checking again.
bool UsableModule(const PipelineShader& shader) {
  return shader.module && !shader.module->empty() && shader.package_kind == 1;
}

// A first field of 0 means failure; the success result at the end of CreateGraphicsPipeline
// carries 1.
NativeResult Fail(const char* reason, std::int64_t code) { return {0, reason, code}; }

}  // namespace

// Built-in inputs carry no Location and do not count.
bool ScanInputLocations(const std::vector<std::uint32_t>& words, std::set<std::uint32_t>& out) {
  // Decorations and variables are gathered separately and joined by id after the walk, so the
  // result does not depend on which of the two comes first in the module.
  std::unordered_map<std::uint32_t, std::uint32_t> location_of;
  std::vector<std::uint32_t> inputs;
  for (std::size_t at = 5; at < words.size();) {
    // The first word of a SPIR-V instruction holds its length in words in the high half and the
    // opcode in the low half. 0x00040047 is thus a four-word instruction with opcode 71, an
    // OpDecorate.
    const std::uint32_t count = words[at] >> 16;
    const std::uint32_t opcode = words[at] & 0xFFFF;
    // A zero length would keep the loop on the same word forever. Comparing with the words that
    // remain, rather than adding to the position, cannot overflow.
    if (count == 0 || count > words.size() - at) return false;
    // Both instructions of interest need four words, so this one test covers the reads up to at +
    // 3. A variable with an initializer is longer and still passes.
    if (count >= 4) {
      if (opcode == kOpDecorate && words[at + 2] == kDecorationLocation) location_of[words[at + 1]] = words[at + 3];
      if (opcode == kOpVariable && words[at + 3] == kStorageInput) inputs.push_back(words[at + 2]);
    }
    at += count;
  }
  // Reached only after a complete walk, so a malformed module adds nothing to the output set.
  for (std::uint32_t id : inputs) {
    const auto found = location_of.find(id);
    if (found != location_of.end()) out.insert(found->second);
  }
  return true;
}

// The null tests matter for holders that were only partly filled, as when CreateGraphicsPipeline
// returns after making the render pass but before the pipeline.
GraphicsPipeline::~GraphicsPipeline() {
  if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
  if (render_pass != VK_NULL_HANDLE) vkDestroyRenderPass(device, render_pass, nullptr);
}

NativeResult CreateGraphicsPipeline(VkDevice device, VkPipelineLayout layout, const PipelineDesc& description,
                                    const VertexLocations& locations, std::shared_ptr<void>& out, VkFormat color_format,
                                    bool fixed_function) {
  const auto w = description.state.Words();
  const bool depth_only = w[kDepthOnly] != 0;
  // A depth-only pipeline has no fragment stage, so its pixel shader may be absent and is not
  // examined.
  if (!UsableModule(description.vertex_shader) || (!depth_only && !UsableModule(description.pixel_shader))) {
    return Fail("native-vulkan-shader-format", kInvalidShader);
  }
  // The holder exists before the first Vulkan object is made, so each failure return below frees
  // the render pass without cleanup code of its own.
  auto pipeline = std::make_shared<GraphicsPipeline>(device);
  // Draws ignore color_format and take RGBA8 or no colour attachment from the kHasColor word; the
  // backend's own passes use the format they were given.
  const VkFormat format =
      fixed_function ? color_format : (w[kHasColor] != 0 ? VK_FORMAT_R8G8B8A8_UNORM : VK_FORMAT_UNDEFINED);
  const auto samples = static_cast<VkSampleCountFlagBits>(w[kSamples]);
  VkResult result = CreateRenderPass(device, format, w[kHasDepth] != 0, samples, &pipeline->render_pass);
  if (result != VK_SUCCESS) {
    pipeline->render_pass = VK_NULL_HANDLE;
    return Fail("native-vulkan-render-pass", result);
  }

  const std::vector<std::uint32_t> vertex_words = Words(description.vertex_shader);
  std::set<std::uint32_t> consumed;
  if (!ScanInputLocations(vertex_words, consumed)) return Fail("native-vulkan-invalid-spirv", kInvalidShader);

  std::vector<VkVertexInputAttributeDescription> attributes;
  std::vector<VkVertexInputBindingDescription> bindings;
  if (description.vertex_elements) {
    std::set<std::uint32_t> taken;
    for (const VertexElement& element : *description.vertex_elements) {
      // The key is the semantic name followed by its decimal index, so COLOR with index 1 looks up
      // "COLOR1". A name absent from the manifest fails the pipeline even if the shader would not
      // have read it.
      const auto found = locations.find(std::string(element.semantic_name) + std::to_string(element.semantic_index));
      if (found == locations.end()) return Fail("native-vulkan-vertex-location", VK_ERROR_INITIALIZATION_FAILED);
      const std::uint32_t location = found->second;
      // Elements the shader does not read are dropped before the duplicate and format checks, so
      // an unsupported format in an unused element does no harm.
      if (consumed.count(location) == 0) continue;
      // Vulkan allows one attribute per location, so a second element that lands on a consumed
      // location is refused.
      if (!taken.insert(location).second) return Fail("native-vulkan-vertex-location", VK_ERROR_INITIALIZATION_FAILED);
      const VkFormat element_format = VertexFormatOf(element.format);
      if (element_format == VK_FORMAT_UNDEFINED)
        return Fail("native-vulkan-vertex-format", VK_ERROR_FORMAT_NOT_SUPPORTED);
      attributes.push_back({location, element.stream, element_format, element.offset});
      // Several elements may share a stream, but Vulkan wants each binding number described once.
      // The stride is given as 0 because draws supply it dynamically.
      bool bound = false;
      for (const auto& binding : bindings) bound = bound || binding.binding == element.stream;
      if (!bound) bindings.push_back({element.stream, 0, VK_VERTEX_INPUT_RATE_VERTEX});
    }
  }
  VkPipelineVertexInputStateCreateInfo vertex_input{};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  vertex_input.vertexBindingDescriptionCount = static_cast<std::uint32_t>(bindings.size());
  vertex_input.pVertexBindingDescriptions = bindings.data();
  vertex_input.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
  vertex_input.pVertexAttributeDescriptions = attributes.data();

  VkPipelineInputAssemblyStateCreateInfo assembly{};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  // For draws, where topology is dynamic, the value given here only fixes the triangle class. The
  // backend's own passes have no dynamic topology, so for them the choice between strip and list
  // is final.
  assembly.topology = fixed_function && w[kPrimitiveClass] == 1 ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP
                                                                : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  // The viewport and scissor pointers stay null because both are dynamic in either mode; only
  // their counts are baked in.
  VkPipelineViewportStateCreateInfo viewport{};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;

  VkPipelineRasterizationStateCreateInfo raster{};
  raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  const bool front = w[kCullFront] != 0, back = w[kCullBack] != 0;
  raster.cullMode =
      front && !back ? VK_CULL_MODE_FRONT_BIT : (back && !front ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE);
  raster.frontFace = w[kFrontCcw] != 0 ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
  // Either word alone turns the bias on. The constant word is a signed integer, so 0xFFFFFFFF
  // becomes -1.0.
  raster.depthBiasEnable = w[kDepthBias] != 0 || w[kSlopeBias] != 0;
  raster.depthBiasConstantFactor = static_cast<float>(static_cast<std::int32_t>(w[kDepthBias]));
  // This word already holds the bits of a float, so they are copied; a numeric conversion would
  // change the value.
  std::memcpy(&raster.depthBiasSlopeFactor, &w[kSlopeBias], sizeof(float));
  raster.lineWidth = 1.0f;

  VkPipelineMultisampleStateCreateInfo multisample{};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = samples;
  multisample.alphaToCoverageEnable = w[kAlphaToCoverage] != 0;

  VkPipelineDepthStencilStateCreateInfo depth_stencil{};
  depth_stencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  depth_stencil.depthTestEnable = w[kDepthTest] != 0;
  depth_stencil.depthWriteEnable = w[kDepthWrite] != 0;
  depth_stencil.depthCompareOp = static_cast<VkCompareOp>(w[kDepthCompare] & 7);
  depth_stencil.stencilTestEnable = w[kStencil] != 0;
  depth_stencil.front = StencilFace(w[kFrontStencil], w[kStencilRead], w[kStencilWrite]);
  depth_stencil.back = StencilFace(w[kBackStencil], w[kStencilRead], w[kStencilWrite]);

  VkPipelineColorBlendAttachmentState attachment{};
  const std::uint32_t blend = w[kBlend];
  // The low half of the word is the colour equation: source factor in bits 0-4, operation in 5-7,
  // destination factor in 8-12. The alpha factors these calls also store are provisional and are
  // replaced below.
  const bool blend_valid =
      BlendFactors(blend & 0x1F, attachment.srcColorBlendFactor, attachment.srcAlphaBlendFactor) &&
      BlendFactors(blend >> 8 & 0x1F, attachment.dstColorBlendFactor, attachment.dstAlphaBlendFactor) &&
      BlendOp(blend >> 5 & 7, attachment.colorBlendOp);
  VkBlendFactor ignored_color{}, alpha_source{}, alpha_destination{};
  // The high half has the same layout shifted by 16 and describes the alpha equation, so only the
  // alpha column of each factor is kept. Code 4 here therefore means SRC_ALPHA.
  const bool alpha_valid = BlendFactors(blend >> 16 & 0x1F, ignored_color, alpha_source) &&
                           BlendFactors(blend >> 24 & 0x1F, ignored_color, alpha_destination) &&
                           BlendOp(blend >> 21 & 7, attachment.alphaBlendOp);
  // The check runs whether or not blending ends up enabled, so a bad code also fails a depth-only
  // pipeline.
  if (!blend_valid || !alpha_valid) return Fail("native-draw-blend-uncovered", VK_ERROR_INITIALIZATION_FAILED);
  attachment.srcAlphaBlendFactor = alpha_source;
  attachment.dstAlphaBlendFactor = alpha_destination;
  attachment.blendEnable = blend != kNoBlending && !depth_only;
  attachment.colorWriteMask = depth_only ? 0 : (w[kWriteMask] & 0xF);
  VkPipelineColorBlendStateCreateInfo color_blend{};
  color_blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  // With no colour attachment the count is 0 and Vulkan ignores the attachment state filled in
  // above.
  color_blend.attachmentCount = w[kHasColor] != 0 ? 1 : 0;
  color_blend.pAttachments = &attachment;

  static constexpr VkDynamicState kDynamic[6] = {VK_DYNAMIC_STATE_VIEWPORT,
                                                 VK_DYNAMIC_STATE_SCISSOR,
                                                 VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                                                 VK_DYNAMIC_STATE_STENCIL_REFERENCE,
                                                 VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE_EXT,
                                                 VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY_EXT};
  VkPipelineDynamicStateCreateInfo dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  // The order of kDynamic matters: the backend's own passes use just the first two entries,
  // viewport and scissor, while draws use all six.
  dynamic.dynamicStateCount = fixed_function ? 2 : 6;
  dynamic.pDynamicStates = kDynamic;

  const PipelineShader* shaders[2] = {&description.vertex_shader, &description.pixel_shader};
  const std::uint32_t stage_count = depth_only ? 1 : 2;
  // The values, map entry and infos are declared outside the loop because the stage descriptions
  // point at them until vkCreateGraphicsPipelines has run.
  std::uint32_t spec_values[2] = {};
  // Specialization constant 0 is read from offset 0 and is 4 bytes wide; both stages share this
  // entry, each with its own value.
  VkSpecializationMapEntry spec_entry{0, 0, 4};
  VkSpecializationInfo spec_infos[2]{};
  VkPipelineShaderStageCreateInfo stages[2]{};
  VkShaderModule modules[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  result = VK_SUCCESS;
  for (std::uint32_t i = 0; i < stage_count && result == VK_SUCCESS; ++i) {
    const PipelineShader& shader = *shaders[i];
    // Vulkan requires the code size to be a multiple of 4. Breaking out, rather than returning,
    // lets the cleanup below destroy a vertex module that was already made.
    if (shader.module->size() % 4 != 0) {
      result = static_cast<VkResult>(kInvalidShader);
      break;
    }
    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    module_info.codeSize = shader.module->size();
    module_info.pCode = reinterpret_cast<const std::uint32_t*>(shader.module->data());
    result = vkCreateShaderModule(device, &module_info, nullptr, &modules[i]);
    if (result != VK_SUCCESS) break;
    // The mask drops variant bits that the entry does not declare: flags 0b0101 with variant
    // 0b0110 give 0b0100.
    spec_values[i] = shader.entry_flags & shader.variant;
    spec_infos[i] = {1, &spec_entry, 4, &spec_values[i]};
    stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[i].module = modules[i];
    stages[i].pName = "main";
    stages[i].pSpecializationInfo = &spec_infos[i];
  }
  if (result == VK_SUCCESS) {
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = stage_count;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth_stencil;
    info.pColorBlendState = &color_blend;
    info.pDynamicState = &dynamic;
    info.layout = layout;
    info.renderPass = pipeline->render_pass;
    info.subpass = 0;
    result = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline->pipeline);
    if (result != VK_SUCCESS) pipeline->pipeline = VK_NULL_HANDLE;
  }
  // Runs on success and failure alike, since Vulkan lets modules go once pipeline creation has
  // returned. Slots that were not reached are still null and are skipped.
  for (VkShaderModule module : modules) {
    if (module != VK_NULL_HANDLE) vkDestroyShaderModule(device, module, nullptr);
  }
  if (result != VK_SUCCESS) return Fail("native-vulkan-graphics-pipeline", result);
  // The shared pointer to void keeps the deleter of GraphicsPipeline, so dropping the last
  // reference still runs its destructor.
  out = std::move(pipeline);
  return {1, "", 0};
}

}  // namespace gpu::vulkan

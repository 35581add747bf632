#pragma once
// The one routine that builds every graphics pipeline of the Vulkan backend
// (the title's draws, resolves and output passes) from a pipeline description,
// and the holder of what it makes.

#include <volk.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gpu/host/pipeline_desc.h"
#include "gpu/host/pipeline_set.h"

namespace gpu::vulkan {

// A pipeline and the render pass it was compiled against; the pipeline goes
// first, then the render pass, when the last reference does.
struct GraphicsPipeline {
  VkDevice device = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  explicit GraphicsPipeline(VkDevice owner) : device(owner) {}
  ~GraphicsPipeline();
  GraphicsPipeline(const GraphicsPipeline&) = delete;
  GraphicsPipeline& operator=(const GraphicsPipeline&) = delete;
};

using VertexLocations = std::map<std::string, std::uint32_t>;

// The locations a vertex module reads: the Location decorations of its Input
// variables, walked from the word after the five-word header. False when an
// instruction has no length or runs past the module.
bool ScanInputLocations(const std::vector<std::uint32_t>& words, std::set<std::uint32_t>& locations);

// Builds the pipeline of `description` for `layout`. Draw pipelines pass colour
// format 0 and fixed_function false (their topology, strides, blend constants
// and stencil reference are dynamic); the backend's own passes pass their
// target's format and true. On success `out` holds the GraphicsPipeline; on
// failure `out` is untouched and nothing made survives.
NativeResult CreateGraphicsPipeline(VkDevice device, VkPipelineLayout layout, const PipelineDesc& description,
                                    const VertexLocations& locations, std::shared_ptr<void>& out, VkFormat color_format,
                                    bool fixed_function);

}  // namespace gpu::vulkan

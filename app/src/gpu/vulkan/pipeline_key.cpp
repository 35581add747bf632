/*
 * Folds four specialisation words into the description's hash, one byte at a time from the lowest.
 */
#include "gpu/vulkan/pipeline_key.h"

#include "gpu/host/pipeline_keys.h"

namespace gpu::vulkan {

std::uint64_t PipelineKey(const PipelineShader& vertex, const PipelineShader& pixel, std::uint64_t layout,
                          const PipelineStateBlock& block) {
  std::uint64_t hash = HashPipelineDesc(vertex.name, pixel.name, layout, block);
  // Variant bits outside the mask are dropped: with flags 0x3, variants 0x5 and 0x1 both give 1
  // and share a key.
  const std::uint32_t words[4] = {vertex.entry_flags, vertex.entry_flags & vertex.variant, pixel.entry_flags,
                                  pixel.entry_flags & pixel.variant};
  for (std::uint32_t word : words) {
    for (int i = 0; i < 4; ++i) {
      hash ^= static_cast<std::uint8_t>(word >> (8 * i));
      hash *= kFnvPrime;
    }
  }
  return hash;
}

}  // namespace gpu::vulkan

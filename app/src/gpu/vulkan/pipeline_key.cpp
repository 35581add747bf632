#include "gpu/vulkan/pipeline_key.h"

#include <string_view>

namespace gpu::vulkan {
namespace {

constexpr std::uint64_t kOffsetBasis = 0xCBF29CE484222325ull;
constexpr std::uint64_t kPrime = 0x100000001B3ull;

void Mix(std::uint64_t& hash, std::uint8_t byte) {
  hash ^= byte;
  hash *= kPrime;
}

void MixLittle(std::uint64_t& hash, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) Mix(hash, static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::uint64_t DescriptionKey(const DrawRequestShader& vertex, const DrawRequestShader& pixel, std::uint64_t layout,
                             const RenderStateBlock& block) {
  std::uint64_t hash = kOffsetBasis;
  for (char c : std::string_view(vertex.name)) Mix(hash, static_cast<std::uint8_t>(c));
  Mix(hash, '|');
  for (char c : std::string_view(pixel.name)) Mix(hash, static_cast<std::uint8_t>(c));
  MixLittle(hash, layout, 8);
  for (std::uint32_t word : block.words) MixLittle(hash, word, 4);
  return hash;
}

std::uint64_t PipelineKey(const DrawRequestShader& vertex, const DrawRequestShader& pixel, std::uint64_t layout,
                          const RenderStateBlock& block) {
  std::uint64_t hash = DescriptionKey(vertex, pixel, layout, block);
  MixLittle(hash, vertex.specialization_mask, 4);
  MixLittle(hash, vertex.specialization_mask & vertex.requested_bits, 4);
  MixLittle(hash, pixel.specialization_mask, 4);
  MixLittle(hash, pixel.specialization_mask & pixel.requested_bits, 4);
  return hash;
}

}  // namespace gpu::vulkan

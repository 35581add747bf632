#pragma once
// The request records both backends take: surfaces and clears, resolves,
// texture and buffer uploads, and the list of what a backend still holds.

#include <array>
#include <cstdint>
#include <vector>

namespace gpu {

struct SurfaceDescription {
  std::uint32_t key = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t guest_format = 0;
  std::uint32_t samples = 0;
  std::uint32_t kind = 0;  // 1: depth-stencil; anything else: colour
};

struct ClearRequest {
  std::array<std::uint32_t, 4> color_keys{};
  std::uint32_t depth_key = 0;
  std::uint8_t clear_color = 0;
  std::uint8_t clear_depth = 0;
  std::uint8_t clear_stencil = 0;
  std::array<float, 4> color{};
  float depth = 0.0f;
  std::uint8_t stencil = 0;
  std::array<std::int32_t, 4> rect{};  // left, top, right, bottom in the title's pixels
};

struct ResolveRequest {
  std::uint32_t source_key = 0;
  std::uint32_t destination_key = 0;
  std::uint32_t destination_width = 0;
  std::uint32_t destination_height = 0;
  std::uint32_t destination_format = 0;
  std::uint8_t region_present = 0;
  std::uint32_t region_left = 0;
  std::uint32_t region_top = 0;
  std::uint32_t region_right = 0;   // exclusive
  std::uint32_t region_bottom = 0;  // exclusive
  std::uint32_t destination_x = 0;
  std::uint32_t destination_y = 0;
  std::int32_t sample = -1;  // -1: no sample chosen
};

struct TextureUpload {
  std::uint32_t key = 0;
  std::uint8_t resolved = 0;
  std::uint8_t cube = 0;
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t levels = 0;
  std::uint64_t layout_fingerprint = 0;
  std::uint64_t version = 0;
  std::vector<std::vector<std::uint8_t>> subresources;  // face * levels + level
};

struct BufferRange {
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

struct BufferUpload {
  std::uint64_t key = 0;
  std::uint64_t version = 0;
  std::uint32_t size = 0;
  std::vector<BufferRange> ranges;
};

// What a backend still holds, each list in ascending order.
struct ReleaseList {
  std::vector<std::uint32_t> surfaces;
  std::vector<std::uint32_t> textures;
  std::vector<std::uint32_t> sampled;
  std::vector<std::uint64_t> buffers;
};

}  // namespace gpu

// The stand-in title's scene: where its surfaces, textures and vertex data lie,
// the constant records of its image that the tiling routines read, and the
// addresses of the routines that make and draw the scene.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "ppc_config.h"

namespace scene_data {

// Guest words the title keeps in its data section.
inline constexpr uint32_t kDeviceWord = PPC_DATA_BASE + 0xA90;  // the device record's address
inline constexpr uint32_t kColourHeader = PPC_DATA_BASE + 0xA00;
inline constexpr uint32_t kDepthHeader = PPC_DATA_BASE + 0xA40;
inline constexpr uint32_t kTextureHeader = PPC_DATA_BASE + 0xC00;  // 64 x 64
inline constexpr uint32_t kFrontHeader = PPC_DATA_BASE + 0xC40;    // the frame texture, 1280 x 720
inline constexpr uint32_t kIndexHeader = PPC_DATA_BASE + 0xC80;
// The tour's colour surface of four samples (CreateSurface's multisample
// type 2), in EDRAM after the colour and depth tiles.
inline constexpr uint32_t kMultisampleHeader = PPC_DATA_BASE + 0xB00;
inline constexpr uint32_t kMultisampleEdramBase = 0x200;

// The EDRAM tile the surfaces are sized for, and the frame.
inline constexpr uint32_t kTileWidth = 1280, kTileHeight = 256;
inline constexpr uint32_t kFrameWidth = 1280, kFrameHeight = 720;
inline constexpr uint32_t kColourFormat = 6;  // k_8_8_8_8
inline constexpr uint32_t kDepthFormat = 22;  // k_24_8
inline constexpr uint32_t kFormat565 = 4;     // k_5_6_5, two bytes a texel
inline constexpr uint32_t kDepthEdramBase = 0x100;

// Texture fetch constants (six words) of the two textures.
inline constexpr std::array<uint32_t, 6> kTextureFetch = {0x80800002, 0xA0110086, 0x0007E03F,
                                                          0x01000D10, 0,          0x200};
inline constexpr std::array<uint32_t, 6> kFrontFetch = {0x8A000002, 0xA0200086, 0x0059E4FF,
                                                        0x01000D10, 0,          0x200};
inline constexpr uint32_t kTextureSize = 64;

// Physical memory the title allocates for texture and vertex data (64 KiB pages).
inline constexpr uint32_t kPhysicalArena = 0xA0100000;
inline constexpr uint32_t kPhysicalArenaSize = 0x500000;
inline constexpr uint32_t kVertexData = 0xA0101000;
inline constexpr uint32_t kIndexData = 0xA0102000;
inline constexpr uint32_t kVertexRing = 0xA0105000;  // the ring allocator's room for inline vertices
inline constexpr uint32_t kVertexRingBytes = 0x1000;
inline constexpr uint32_t kIndexCommon = 0x20000002;  // 16-bit, endian 1, type 2

// The quad: x, y, z, u, v per vertex; six 16-bit indices.
inline constexpr std::array<std::array<float, 5>, 4> kVertices = {{{-0.4f, 0.7111111f, 0.5f, 0.0f, 0.0f},
                                                                   {0.4f, 0.7111111f, 0.5f, 1.0f, 0.0f},
                                                                   {0.4f, -0.7111111f, 0.5f, 1.0f, 1.0f},
                                                                   {-0.4f, -0.7111111f, 0.5f, 0.0f, 1.0f}}};
inline constexpr std::array<uint16_t, 6> kIndices = {0, 1, 2, 0, 2, 3};
// The corner badge the scene draws inline after the quad, with the quad's
// state: x, y, z, u, v per vertex, top left, top right, bottom right, bottom
// left (a quad list).
inline constexpr std::array<std::array<float, 5>, 4> kBadgeVertices = {{{-0.95f, 0.95f, 0.5f, 0.0f, 0.0f},
                                                                        {-0.80f, 0.95f, 0.5f, 1.0f, 0.0f},
                                                                        {-0.80f, 0.70f, 0.5f, 1.0f, 1.0f},
                                                                        {-0.95f, 0.70f, 0.5f, 0.0f, 1.0f}}};

// The words of a surface header for an EDRAM tile (48 bytes) and of a texture
// header (52 bytes), as the title's creation routines build them.
inline constexpr uint32_t kSurfaceCommon = 0x00000004;
inline constexpr uint32_t kTextureCommon = 0x00000003;
constexpr std::array<uint32_t, 12> SurfaceHeaderWords(uint32_t width, uint32_t height, uint32_t format) {
  std::array<uint32_t, 12> words{};
  words[0] = kSurfaceCommon;
  words[7] = format == kDepthFormat ? kDepthEdramBase : 0;
  words[9] = ((width - 1) << 18) | ((height - 1) << 3);
  words[10] = format;
  return words;
}
constexpr std::array<uint32_t, 13> TextureHeaderWords(const std::array<uint32_t, 6>& fetch) {
  std::array<uint32_t, 13> words{};
  words[0] = kTextureCommon;
  for (uint32_t i = 0; i < 6; ++i) words[7 + i] = fetch[i];
  return words;
}

// Byte offset of element (x, y) in the console's tiled order, for rows of
// pitch elements of 2^b bytes (the title's own tiler of its texture data).
constexpr uint32_t TiledOffset(uint32_t x, uint32_t y, uint32_t pitch, uint32_t b) {
  const uint32_t outer_macro = ((y / 32) * (pitch / 32)) << (b + 7);
  const uint32_t outer_micro = ((y & 6) << 2) << b;
  const uint32_t outer = outer_macro + ((outer_micro & ~15u) << 1) + (outer_micro & 15) + ((y & 8) << (b + 3)) +
                         ((y & 1) << 4);
  const uint32_t inner_macro = (x / 32) << (b + 7);
  const uint32_t inner_micro = (x & 7) << b;
  const uint32_t offset = outer + inner_macro + ((inner_micro & ~15u) << 1) + (inner_micro & 15);
  const uint32_t address = ((offset & ~511u) << 3) + ((offset & 448) << 2) + (offset & 63) + ((y & 16) << 7) +
                           (((((y & 8) >> 2) + (x >> 3)) & 3) << 6);
  return address & ~((1u << b) - 1);
}

// Texel (x, y) of the 64 x 64 texture, as the big-endian word A B G R.
constexpr uint32_t TexelWord(uint32_t x, uint32_t y) { return 0xFF800000u | ((4 * y) << 8) | (4 * x); }

// Constant records of the image.
inline constexpr uint32_t kTileRects = 0x82081798;    // three rectangles x1, y1, x2, y2
inline constexpr uint32_t kFullViewport = 0x8208B398;  // x, y, width, height, min z, max z (floats)
inline constexpr uint32_t kFullRect = 0x8208B3B0;      // x1, y1, x2, y2
inline constexpr std::array<std::array<uint32_t, 4>, 3> kRects = {
    {{0, 0, 1280, 256}, {0, 256, 1280, 512}, {0, 512, 1280, 720}}};
inline constexpr std::array<float, 6> kViewport = {0, 0, 1280, 720, 0, 1};

// The clear of a frame: colour 0.2 in each component, depth 1.0, stencil 0.
inline constexpr float kClearComponent = 0.2f;
inline constexpr double kClearDepth = 1.0;
// EndTiling's resolve flags: copy colour 0, then clear colour and depth.
inline constexpr uint32_t kEndTilingFlags = 0x300;

// Routines of the scene.
inline constexpr uint32_t kSceneResources = 0x82010A00;
inline constexpr uint32_t kScene = 0x82010B00;
inline constexpr uint32_t kInnerViewportRoutine = 0x82128550;
inline constexpr uint32_t kScissorRoutine = 0x8212AB00;
inline constexpr uint32_t kViewportRoutine = 0x8212AC00;
inline constexpr uint32_t kSceneScissorLr = 0x82010B10;
inline constexpr uint32_t kSceneBeginLr = 0x82010B20;
inline constexpr uint32_t kSceneQuadLr = 0x82010B30;
inline constexpr uint32_t kSceneEndLr = 0x82010B40;

inline void PutWord(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}
inline uint32_t FloatBits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// The image bytes of the constant records: (guest address, bytes).
inline std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ImageRecords() {
  std::vector<uint8_t> rects;
  for (const auto& rect : kRects) {
    for (const uint32_t value : rect) PutWord(rects, value);
  }
  std::vector<uint8_t> viewport;
  for (const float value : kViewport) PutWord(viewport, FloatBits(value));
  std::vector<uint8_t> full;
  for (const uint32_t value : {0u, 0u, kFrameWidth, kFrameHeight}) PutWord(full, value);
  return {{kTileRects, rects}, {kFullViewport, viewport}, {kFullRect, full}};
}

}  // namespace scene_data

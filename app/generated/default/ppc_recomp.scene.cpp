// Translated routines of the title's scene (stand-in output of the
// recompiler): the surface and texture creation routines of its Direct3D
// library, the queries, the routine that makes the scene's textures and
// vertex data, and the scene itself, one tiled frame into the frame texture.
// Hooked routines are reached through the product's hooks; their translated
// bodies are the __imp__sub_X functions here.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ppc_recomp_shared.h"
#include "scene_data.h"
#include "start_scene.h"

namespace {

using namespace scene_data;

void Call(PPCContext& ctx, uint8_t* base, PPCFunc* routine, uint32_t lr) {
  ctx.lr = lr;
  routine(ctx, base);
}

void StoreFloat(uint8_t* base, uint32_t address, float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  PPC_STORE_U32(address, bits);
}

template <std::size_t N>
void StoreWords(uint8_t* base, uint32_t address, const std::array<uint32_t, N>& words) {
  for (std::size_t i = 0; i < N; ++i) PPC_STORE_U32(address + 4 * i, words[i]);
}

// Scratch words of the physical allocation call.
constexpr uint32_t kAllocAddress = PPC_DATA_BASE + 0xCA0;
constexpr uint32_t kAllocSize = PPC_DATA_BASE + 0xCA4;

}  // namespace

// CreateSurface: r3 = width, r4 = height, r5 = D3DFORMAT, r6 = multisample
// type, r7 = parameters. Builds the colour or depth header for an EDRAM tile
// and returns it in r3 (0 for a size the title does not make).
PPC_FUNC_IMPL(__imp__sub_8212D330) {
  const uint32_t width = ctx.r3.u32, height = ctx.r4.u32, format = ctx.r5.u32;
  const bool depth = format == kDepthFormat;
  if (width == 0 || height == 0 || (format != kColourFormat && !depth)) {
    ctx.r3.u64 = 0;
    return;
  }
  // A multisampled colour surface is the tour's own, in EDRAM of its own.
  const bool multisampled = !depth && ctx.r6.u32 != 0;
  const uint32_t header = depth ? kDepthHeader : multisampled ? kMultisampleHeader : kColourHeader;
  std::array<uint32_t, 12> words = SurfaceHeaderWords(width, height, format);
  if (multisampled) words[7] = kMultisampleEdramBase;
  StoreWords(base, header, words);
  ctx.r3.u64 = header;
}

// CreateTexture: r3 = width, r4 = height, r5 = levels, r6 = usage, r7 =
// format. Returns the header of the 64 x 64 texture or of the frame texture.
PPC_FUNC_IMPL(__imp__sub_8212D210) {
  const uint32_t width = ctx.r3.u32, height = ctx.r4.u32;
  const bool small = width == kTextureSize && height == kTextureSize;
  if (!small && (width != kFrameWidth || height != kFrameHeight)) {
    ctx.r3.u64 = 0;
    return;
  }
  const uint32_t header = small ? kTextureHeader : kFrontHeader;
  StoreWords(base, header, TextureHeaderWords(small ? kTextureFetch : kFrontFetch));
  ctx.r3.u64 = header;
}

// The resource destroy and Unlock of the library: the stand-in's objects live
// in its data section, so there is nothing to free or unmap.
PPC_FUNC_IMPL(__imp__sub_8212D750) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(__imp__sub_8212DBE0) { (void)ctx; (void)base; }

// The texture Lock: r3 = the texture header, r4 = the level (the stand-in's
// textures have one), r5 = the rectangle x1, y1, x2, y2 or 0 for the whole
// level, r6 = the flags; the texels need no mapping, so it leaves the level's
// texel address at r7, its row pitch in bytes at r8 and the byte offset of the
// rectangle's first texel, in the level's tiled or linear order, at r10 (each
// when not 0). r3 = 0.
PPC_FUNC_IMPL(__imp__sub_8212C7E8) {
  const uint32_t header = ctx.r3.u32;
  const uint32_t word0 = PPC_LOAD_U32(header + 28), word1 = PPC_LOAD_U32(header + 32);
  const uint32_t log2_bytes = (word1 & 0x3F) == kFormat565 ? 1 : 2;
  const uint32_t pitch = ((word0 >> 22) & 0x1FF) * 32;
  uint32_t offset = 0;
  if (const uint32_t rect = ctx.r5.u32; rect != 0) {
    const uint32_t x = PPC_LOAD_U32(rect), y = PPC_LOAD_U32(rect + 4);
    offset = (word0 & 0x80000000u) != 0 ? TiledOffset(x, y, pitch, log2_bytes) : (x + y * pitch) << log2_bytes;
  }
  if (ctx.r7.u32 != 0) PPC_STORE_U32(ctx.r7.u32, word1 & 0xFFFFF000u);
  if (ctx.r8.u32 != 0) PPC_STORE_U32(ctx.r8.u32, pitch << log2_bytes);
  if (ctx.r10.u32 != 0) PPC_STORE_U32(ctx.r10.u32, offset);
  ctx.r3.u64 = 0;
}

// The query routines write the title's command packets, which the native
// renderer answers itself; the stand-in sends none.
PPC_FUNC_IMPL(__imp__sub_8213B570) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(__imp__sub_8213B7F8) { ctx.r3.u64 = 0; (void)base; }

// The tiling, clear and resolve routines of the library: their packets go
// nowhere in the stand-in, the native renderer does their work. BeginTiling
// still leaves the viewport of the whole surface in the device, as the
// title's does.
PPC_FUNC_IMPL(__imp__sub_8213A7E0) {
  const PPCContext saved = ctx;
  ctx.r4.u64 = kFullViewport;
  sub_8212AC00(ctx, base);
  ctx = saved;
}
PPC_FUNC_IMPL(__imp__sub_8213AC80) { ctx.r3.u64 = 0; (void)base; }
PPC_FUNC_IMPL(__imp__sub_82131018) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(__imp__sub_821398C8) { (void)ctx; (void)base; }

// The scene's resources: physical memory for texture and vertex data, the
// 64 x 64 texture with its texels, the frame texture, the quad's vertices and
// indices and its index buffer header.
PPC_FUNC_IMPL(sub_82010A00) {
  const uint64_t return_address = ctx.lr;
  // NtAllocateVirtualMemory(&address, &size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)
  PPC_STORE_U32(kAllocAddress, kPhysicalArena);
  PPC_STORE_U32(kAllocSize, kPhysicalArenaSize);
  ctx.r3.u64 = kAllocAddress;
  ctx.r4.u64 = kAllocSize;
  ctx.r5.u64 = 0x3000;
  ctx.r6.u64 = 4;
  Call(ctx, base, __imp__NtAllocateVirtualMemory, 0x82010A10);
  if (ctx.r3.u32 != 0) {
    ctx.lr = return_address;
    return;
  }
  ctx.r3.u64 = kTextureSize;
  ctx.r4.u64 = kTextureSize;
  ctx.r5.u64 = 1;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = kColourFormat;
  Call(ctx, base, sub_8212D210, 0x82010A20);
  const uint32_t texels = kTextureFetch[1] & 0xFFFFF000u;
  const uint32_t pitch = ((kTextureFetch[0] >> 22) & 0x1FF) * 32;
  for (uint32_t y = 0; y < kTextureSize; ++y) {
    for (uint32_t x = 0; x < kTextureSize; ++x) PPC_STORE_U32(texels + TiledOffset(x, y, pitch, 2), TexelWord(x, y));
  }
  ctx.r3.u64 = kFrameWidth;
  ctx.r4.u64 = kFrameHeight;
  ctx.r5.u64 = 1;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = kColourFormat;
  Call(ctx, base, sub_8212D210, 0x82010A30);
  for (uint32_t v = 0; v < kVertices.size(); ++v) {
    for (uint32_t i = 0; i < 5; ++i) StoreFloat(base, kVertexData + 20 * v + 4 * i, kVertices[v][i]);
  }
  for (uint32_t i = 0; i < kIndices.size(); ++i) vantor::store_and_swap<uint16_t>(base + kIndexData + 2 * i, kIndices[i]);
  StoreWords(base, kIndexHeader, std::array<uint32_t, 8>{kIndexCommon, 0, 0, 0, 0, 0, kIndexData, 0});
  ctx.lr = return_address;
}

// One frame of the scene: the scissor over the whole frame, BeginTiling over
// the three tile rectangles with the frame's clear, the textured quad, then
// EndTiling into the frame texture.
PPC_FUNC_IMPL(sub_82010B00) {
  const uint64_t return_address = ctx.lr;
  const uint32_t device = PPC_LOAD_U32(kDeviceWord);
  ctx.r1.u64 = ctx.r1.u32 - 0x80;
  const uint32_t colour = ctx.r1.u32 + 0x50;
  for (uint32_t i = 0; i < 4; ++i) StoreFloat(base, colour + 4 * i, kClearComponent);
  ctx.r3.u64 = device;
  ctx.r4.u64 = kFullRect;
  Call(ctx, base, sub_8212AB00, kSceneScissorLr);
  static const bool start_screen = [] {
    const char* scene = std::getenv("QUENMARK_STANDIN_SCENE");
    return scene != nullptr && std::string_view(scene) == "start";
  }();
  // The ordinary scene is one tile: its draws are not predicated, so the
  // corner badge may be drawn inline.
  if (!start_screen) base[device + 0x2F93] = 1;
  ctx.r3.u64 = device;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = kRects.size();
  ctx.r6.u64 = kTileRects;
  ctx.r7.u64 = colour;
  ctx.f1.f64 = kClearDepth;
  ctx.r9.u64 = 0;
  Call(ctx, base, sub_8213A7E0, kSceneBeginLr);
  ctx.lr = kSceneQuadLr;
  if (start_screen) {
    StartScreenFrame(ctx, base);
  } else {
    Call(ctx, base, sub_82010C00, kSceneQuadLr);
  }
  ctx.r3.u64 = device;
  ctx.r4.u64 = kEndTilingFlags;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = kFrontHeader;
  ctx.r7.u64 = colour;
  ctx.f1.f64 = kClearDepth;
  Call(ctx, base, sub_8213AC80, kSceneEndLr);
  ctx.r1.u64 = ctx.r1.u32 + 0x80;
  ctx.lr = return_address;
}

// Translated routine of the title's scene quad (stand-in output of the
// recompiler): between the scene's BeginTiling and EndTiling it binds its
// shaders, declaration, index buffer, vertex and texture fetch constants and
// pixel constant, marks them dirty and draws the quad as two indexed
// triangles through DrawIndexedVertices; then it draws the corner badge with
// the same state, its four vertices written inline after BeginVertices.
// QUENMARK_STANDIN_TEXTURE=freed: for its first 80 frames the quad samples a
// copy of its texture in physical memory of its own; the title then frees
// that memory without destroying a texture and samples its own one again.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pad_scene.h"
#include "ppc_recomp_shared.h"
#include "scene_data.h"
#include "title_shaders.h"
#include "tour_scene.h"

namespace {

constexpr uint32_t kDrawReturn = 0x82010C40;
constexpr uint32_t kBeginVerticesReturn = 0x82010C7C;
constexpr uint32_t kQuadColour[4] = {0x3F800000, 0x3F800000, 0x3F000000, 0x3F800000};  // (1, 1, 0.5, 1)

constexpr uint32_t kFrameCount = PPC_DATA_BASE + 0xD00;  // frames the title's loop has finished
constexpr uint32_t kAllocAddress = PPC_DATA_BASE + 0xCA0, kAllocSize = PPC_DATA_BASE + 0xCA4;
constexpr uint32_t kCopy = 0xA0700000, kCopySize = 0x10000, kCopyFrames = 80;

// The physical base word of the texture this frame samples.
uint32_t TextureWord(PPCContext& ctx, uint8_t* base) {
  static const bool freed_mode = [] {
    const char* mode = std::getenv("QUENMARK_STANDIN_TEXTURE");
    return mode != nullptr && std::string_view(mode) == "freed";
  }();
  static bool copied = false, freed = false;
  const uint32_t own = scene_data::kTextureFetch[1];
  if (!freed_mode || freed) return own & 0x1FFFFFFF;
  const PPCContext saved = ctx;
  PPC_STORE_U32(kAllocAddress, kCopy);
  PPC_STORE_U32(kAllocSize, kCopySize);
  ctx.r3.u64 = kAllocAddress;
  ctx.r4.u64 = kAllocSize;
  if (PPC_LOAD_U32(kFrameCount) >= kCopyFrames) {
    ctx.r5.u64 = 0x8000;  // NtFreeVirtualMemory(&address, &size, MEM_RELEASE)
    __imp__NtFreeVirtualMemory(ctx, base);
    freed = true;
  } else if (!copied) {
    ctx.r5.u64 = 0x3000;  // NtAllocateVirtualMemory(&address, &size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)
    ctx.r6.u64 = 4;
    __imp__NtAllocateVirtualMemory(ctx, base);
    copied = ctx.r3.u32 == 0;
    if (copied) std::memcpy(base + kCopy, base + (own & 0xFFFFF000u), kCopySize);
  }
  ctx = saved;
  if (freed || !copied) return own & 0x1FFFFFFF;
  return (kCopy & 0x1FFFFFFF) | (own & 0xFFF);
}

}  // namespace

PPC_FUNC_IMPL(sub_82010C00) {
  const uint64_t return_address = ctx.lr;
  const uint32_t device = PPC_LOAD_U32(scene_data::kDeviceWord);
  if (tour_scene::Selected()) tour_scene::BeforeQuad(ctx, base);
  PPC_STORE_U32(device + 0x3190, title_shaders::kVertexObject);
  PPC_STORE_U32(device + 0x318C, title_shaders::kPixelObject);
  PPC_STORE_U32(device + 0x2E24, title_shaders::kDeclaration);
  base[device + 0x30E8] = 5;  // stream 0: 20 bytes
  PPC_STORE_U32(device + 0x308C, scene_data::kIndexHeader);
  PPC_STORE_U32(device + 0x778, (scene_data::kVertexData & 0x1FFFFFFF) | 3);  // fetch 95: vertex data
  PPC_STORE_U32(device + 0x77C, 0x52);                                      // 80 bytes, 8-in-32
  const uint32_t texture = TextureWord(ctx, base);
  for (uint32_t i = 0; i < scene_data::kTextureFetch.size(); ++i) {  // fetch 0: the texture, physical base
    const uint32_t word = scene_data::kTextureFetch[i];
    PPC_STORE_U32(device + 0x480 + 4 * i, i == 1 ? texture : word);
  }
  for (uint32_t i = 0; i < 4; ++i) PPC_STORE_U32(device + 0x1780 + 4 * i, kQuadColour[i]);
  PPC_STORE_U32(device + 0x28DC, 0xF);         // colour mask
  PPC_STORE_U32(device + 0x2948, 0x00018000);  // mode_cntl
  PPC_STORE_U32(device + 4 * 2, PPC_LOAD_U32(device + 4 * 2) | 0x80000000u);
  PPC_STORE_U32(device + 4 * 7, PPC_LOAD_U32(device + 4 * 7) | 0x80000001u);
  ctx.r3.u64 = device;
  ctx.r4.u64 = 4;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = 6;
  ctx.lr = kDrawReturn;
  sub_82137E00(ctx, base);
  if (tour_scene::Selected()) tour_scene::AfterQuad(ctx, base, device);
  // The badge: BeginVertices hands out room for four vertices of 20 bytes,
  // which the title fills; the device draws them with the quad's state (the
  // pad scene's badge with a colour of its own).
  if (pad_scene::Active()) {
    const std::array<uint32_t, 4> colour = pad_scene::BadgeColour();
    for (uint32_t i = 0; i < 4; ++i) PPC_STORE_U32(device + 0x1780 + 4 * i, colour[i]);
    PPC_STORE_U32(device + 4 * 7, PPC_LOAD_U32(device + 4 * 7) | 0x80000001u);
  }
  ctx.r3.u64 = device;
  ctx.r4.u64 = 5;  // quad list
  ctx.r5.u64 = 4;
  ctx.r6.u64 = 20;
  ctx.lr = kBeginVerticesReturn;
  sub_821375A0(ctx, base);
  const uint32_t vertices = ctx.r3.u32;
  // The pad scene's badge goes where the stick points it.
  const std::array<float, 2> offset = pad_scene::Active() ? pad_scene::BadgeOffset() : std::array<float, 2>{};
  for (uint32_t v = 0; v < 4 && vertices != 0; ++v) {
    for (uint32_t i = 0; i < 5; ++i) {
      const float value = scene_data::kBadgeVertices[v][i] + (i < 2 ? offset[i] : 0.0f);
      uint32_t word;
      std::memcpy(&word, &value, 4);
      PPC_STORE_U32(vertices + 20 * v + 4 * i, word);
    }
  }
  ctx.lr = return_address;
}

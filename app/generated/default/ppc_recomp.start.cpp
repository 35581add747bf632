// Translated routine of the title's start screen (stand-in output of the
// recompiler), drawn in place of the scene quad when QUENMARK_STANDIN_SCENE is
// "start": each frame the start routine reads the time base, looks up its two
// shaders and applies its material, then five times
// passes its producer checkpoint and draws one start-sequence draw through
// DrawIndexedVertices from the same call site, and last waits on the fence of
// the frame before last, takes two blocks from the title's heap and frees them.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ppc_recomp_shared.h"
#include "scene_data.h"
#include "start_scene.h"
#include "title_shaders.h"

namespace {

using namespace start_scene;

constexpr uint32_t kOne = 0x3F800000;
constexpr uint32_t kSceneRecordWord = 0x82C0F008;
constexpr uint32_t kSceneRecord = PPC_DATA_BASE + 0xE40;
constexpr uint32_t kTimeBase = PPC_DATA_BASE + 0xE80;
constexpr uint32_t kVblankCounter = 16532;
constexpr uint32_t kFenceCounter = 10908;  // the next fence the device issues
constexpr uint32_t kFenceReason = 3;
constexpr uint32_t kTextureDescriptor = PPC_DATA_BASE + 0xF00;  // 13 words

// The render state the start draws are drawn with, as device offset and word:
// depth, blend and colour control, the scissor, the viewport transform and the
// guard band, among them the words of the title's render cache the start
// probe holds as its contract.
constexpr struct {
  uint32_t offset, word;
} kStartRenderState[] = {
    {0x2880, 0x14000500}, {0x2884, 0}, {0x28B8, 0}, {0x28BC, 0x20002000}, {0x28C0, 0}, {0x28C4, 0},
    {0x28C8, 0x02D00500}, {0x28DC, 0xF}, {0x2904, 0}, {0x2934, 0x00700264}, {0x2938, 0x07000706},
    {0x293C, 0xAA000004}, {0x2940, 0x10}, {0x2944, 0x00080000}, {0x2948, 0x00018000}, {0x294C, 0x43F},
    {0x2954, 4}, {0x29C0, 4}, {0x29C4, 0x40000000}, {0x29C8, 0x3F800000}, {0x29CC, 0x40000000},
    {0x29D0, 0x3F800000}, {0x2ABC, 0x2400}, {0x3370, 0}, {0x34B0, 0},
};

Mutation CurrentMutation() {
  static const Mutation mutation = [] {
    const char* row = std::getenv("QUENMARK_STANDIN_MUTATE");
    return row == nullptr ? Mutation::kNone : MutationFor(row);
  }();
  return mutation;
}

void StoreFloat(uint8_t* base, uint32_t address, float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  PPC_STORE_U32(address, bits);
}

// The atlas texels, the 64 vertices (an 8 x 8 grid) and 96 indices (16 quads).
void MakeStartResources(uint8_t* base) {
  for (uint32_t i = 0; i < kAtlasBytes; ++i) base[kAtlas + i] = static_cast<uint8_t>(i * 7);
  for (uint32_t v = 0; v < kVertexCount; ++v) {
    const float x = static_cast<float>(v % 8) / 7.0f, y = static_cast<float>(v / 8) / 7.0f;
    const float values[4] = {x * 0.8f - 0.4f, 0.3f - y * 0.6f, x, y};
    for (uint32_t i = 0; i < 4; ++i) StoreFloat(base, kVertexData + kVertexStride * v + 4 * i, values[i]);
  }
  for (uint32_t i = 0; i < 13; ++i) PPC_STORE_U32(kTextureDescriptor + 4 * i, 0);
  PPC_STORE_U32(kTextureDescriptor, kAtlas);
  uint32_t n = 0;
  for (uint32_t row = 0; row < 7 && n < kIndexCount; row += 2) {
    for (uint32_t column = 0; column < 7 && n < kIndexCount; column += 2) {
      const uint16_t a = static_cast<uint16_t>(8 * row + column), b = static_cast<uint16_t>(a + 1);
      const uint16_t c = static_cast<uint16_t>(a + 9), d = static_cast<uint16_t>(a + 8);
      for (const uint16_t index : {a, b, c, a, c, d}) vantor::store_and_swap<uint16_t>(base + kIndexData + 2 * n++, index);
    }
  }
  // The grid's last vertex closes the list: the largest index is 63.
  vantor::store_and_swap<uint16_t>(base + kIndexData + 2 * (kIndexCount - 1), 63);
  for (uint32_t i = 0; i < 8; ++i) PPC_STORE_U32(kIndexHeader + 4 * i, 0);
  PPC_STORE_U32(kIndexHeader, scene_data::kIndexCommon);
  PPC_STORE_U32(kIndexHeader + 0x18, kIndexData);
}

void BindStartDraw(uint8_t* base, uint32_t device, uint32_t k) {
  const Mutation mutation = CurrentMutation();
  PPC_STORE_U32(device + 0x3190, title_shaders::kStartVertexObject);
  PPC_STORE_U32(device + 0x318C, title_shaders::kStartPixelObject);
  PPC_STORE_U32(device + 0x2E24, title_shaders::kStartDeclaration);
  PPC_STORE_U32(device + 0x30E8, 0);
  base[device + 0x30E8] = kVertexStride / 4;  // stream 0
  PPC_STORE_U32(device + 0x308C, kIndexHeader);
  PPC_STORE_U32(device + 0x30F8, kTextureDescriptor);
  PPC_STORE_U32(device + 0x778, (kVertexData & 0x1FFFFFFF) | 3);     // fetch 95: the grid
  PPC_STORE_U32(device + 0x77C, (kVertexCount * kVertexStride) | 2);  // 8-in-32
  for (const auto& state : kStartRenderState) PPC_STORE_U32(device + state.offset, state.word);
  // The first draw of a frame brings the vertex shader's cached base along
  // (dirty word 5); the others inherit it.
  PPC_STORE_U32(device + 4 * 4, 0);
  PPC_STORE_U32(device + 4 * 5, k == 0 ? 0x001A0000u : 0u);
  PPC_STORE_U32(device + 4 * 10, 0);
  PPC_STORE_U32(device + 4 * 11, 0);
  for (uint32_t i = 0; i < kAtlasFetch.size(); ++i) {
    uint32_t word = i == 1 ? (kAtlas & 0x1FFFF000) | kAtlasFetch[1] : kAtlasFetch[i];
    if (i == 5 && mutation == Mutation::kAtlasFetch) word += 1;
    PPC_STORE_U32(device + 0x480 + 4 * i, word);
  }
  for (uint32_t i = 0; i < 4; ++i) {
    PPC_STORE_U32(device + 0x9E0 + 4 * i, mutation == Mutation::kScale && i == 0 ? 0x3F000000 : kOne);  // c38
    PPC_STORE_U32(device + 0x9F0 + 4 * i, mutation == Mutation::kOffset && i == 1 ? kOne : 0);        // c39
    const auto& colour = k + 1 < kDraws ? kRed : kWhite;                                             // c40
    PPC_STORE_U32(device + 0xA00 + 4 * i, mutation == Mutation::kColour && i == 1 ? 0x3F000000 : colour[i]);
  }
  PPC_STORE_U32(device + 0x78C, kPositionW[k] + (mutation == Mutation::kPositionW && k == 2 ? 1 : 0));  // c0.w
  for (uint32_t i = 0; i < 4; ++i) PPC_STORE_U32(device + 0x1780 + 4 * i, kOne);
  // Dirty: c0..c3 and c36..c43, pixel c0..c3, fetch constant 0 and 95.
  PPC_STORE_U32(device, PPC_LOAD_U32(device) | 0x80600000u);
  PPC_STORE_U32(device + 4 * 2, PPC_LOAD_U32(device + 4 * 2) | 0x80000000u);
  PPC_STORE_U32(device + 4 * 7, PPC_LOAD_U32(device + 4 * 7) | 0x80000001u);
}

// Each frame the start routine takes a 12 KiB and a 4 KiB block from the
// title's heap and gives them back. With QUENMARK_STANDIN_HEAP=stale-write, on the third frame it
// also locks the (resolved) frame texture before the free and then writes
// twice into the freed block, a page in.
void HeapStep(PPCContext& ctx, uint8_t* base, uint32_t frame) {
  static const bool stale_write = [] {
    const char* mode = std::getenv("QUENMARK_STANDIN_HEAP");
    return mode != nullptr && std::string_view(mode) == "stale-write";
  }();
  ctx.r3.u64 = 12 * 1024 - 8;
  ctx.lr = 0x82108240;
  sub_82189628(ctx, base);
  const uint32_t block = ctx.r3.u32;
  if (block == 0) return;
  PPC_STORE_U32(block, frame);
  const bool stale = stale_write && frame == 3;
  if (stale) {
    // The whole level; it asks for none of the lock's words.
    ctx.r3.u64 = scene_data::kFrontHeader;
    ctx.r4.u64 = 0;
    ctx.r5.u64 = 0;
    ctx.r6.u64 = 0;
    ctx.r7.u64 = 0;
    ctx.r8.u64 = 0;
    ctx.r10.u64 = 0;
    ctx.lr = 0x82108250;
    sub_8212C7E8(ctx, base);
  }
  ctx.r3.u64 = 0;
  ctx.r4.u64 = block;
  ctx.lr = 0x82108260;
  sub_82188C88(ctx, base);
  ctx.r3.u64 = 4 * 1024 - 8;
  ctx.lr = 0x82108270;
  sub_82189A98(ctx, base);
  if (ctx.r3.u32 != 0) {
    ctx.r4.u64 = ctx.r3.u32;
    ctx.r3.u64 = 0;
    ctx.lr = 0x82108280;
    sub_82188C88(ctx, base);
  }
  if (stale) {
    PPC_STORE_U32(block + 0x1010, 0x5741);
    PPC_STORE_U32(block + 0x1014, 0x5742);
  }
}

// Before its heap blocks go back, the title waits for the GPU to be past the
// frame before last (two fences behind the device's next one), whose draws
// read what those blocks last held: BlockOnFence(device, fence, reason).
void WaitForFrameBeforeLast(PPCContext& ctx, uint8_t* base, uint32_t device) {
  ctx.r3.u64 = device;
  ctx.r4.u64 = PPC_LOAD_U32(device + kFenceCounter) - 4;
  ctx.r5.u64 = kFenceReason;
  ctx.lr = 0x82108230;
  sub_8212F708(ctx, base);
}

}  // namespace

// The start routine: r3 unused; the device is the title's.
void StartScreenFrame(PPCContext& ctx, uint8_t* base) {
  const uint64_t return_address = ctx.lr;
  const uint32_t device = PPC_LOAD_U32(scene_data::kDeviceWord);
  static bool made = false;
  if (!made) {
    MakeStartResources(base);
    made = true;
  }
  PPC_STORE_U32(kSceneRecordWord, kSceneRecord);
  PPC_STORE_U32(kSceneRecord + 0x10, device);
  // A 30 Hz frame lasts two vertical blanks; its flip is the swap's to count.
  PPC_STORE_U32(device + kVblankCounter, PPC_LOAD_U32(device + kVblankCounter) + 2);
  ctx.r3.u64 = kTimeBase;
  ctx.lr = 0x82108210;
  sub_8217DDD0(ctx, base);
  StartScreenMaterial(ctx, base);
  const Mutation mutation = CurrentMutation();
  for (uint32_t k = 0; k < kDraws; ++k) {
    ctx.r3.u64 = device;
    ctx.lr = kDrawReturn;
    sub_821024A8(ctx, base);
    BindStartDraw(base, device, k);
    ctx.r3.u64 = device;
    ctx.r4.u64 = mutation == Mutation::kPrimitive ? 5 : kPrimitive;
    ctx.r5.u64 = 0;
    ctx.r6.u64 = 0;
    ctx.r7.u64 = mutation == Mutation::kIndexCount ? kIndexCount - 6 : kIndexCount;
    ctx.lr = mutation == Mutation::kCallSite ? kDrawReturn + 4 : kDrawReturn;
    sub_82137E00(ctx, base);
  }
  static uint32_t frame = 0;
  WaitForFrameBeforeLast(ctx, base, device);
  HeapStep(ctx, base, ++frame);
  ctx.lr = return_address;
}

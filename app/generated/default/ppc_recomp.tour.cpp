// Translated steps of the title's tour (stand-in output of the recompiler);
// see tour_scene.h.
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ppc_recomp_shared.h"
#include "scene_data.h"
#include "title_shaders.h"
#include "tour_scene.h"

namespace tour_scene {
namespace {

using namespace scene_data;

constexpr uint32_t kFrameCount = PPC_DATA_BASE + 0xD00;  // frames the title's loop has finished

// The occlusion query's object and the caller's data word, in the title's
// physical arena; the query's result blocks, one per tile, in memory of its own in the
// 16 MiB-page window, where the GPU's writes of it are seen.
constexpr uint32_t kQuery = 0xA0106000;
constexpr uint32_t kQueryData = 0xA0106100;
constexpr uint32_t kQueryBlock = 0xC1000000;
constexpr uint32_t kQueryBlockSize = 0x1000000;
constexpr uint32_t kAllocAddress = PPC_DATA_BASE + 0xCA0, kAllocSize = PPC_DATA_BASE + 0xCA4;
constexpr uint32_t kOcclusionQuery = 9;
constexpr uint32_t kQueryBegin = 2, kQueryEnd = 1;

void Call(PPCContext& ctx, uint8_t* base, PPCFunc* routine, uint32_t lr) {
  ctx.lr = lr;
  routine(ctx, base);
}

// GetData into the caller's word: true once the result is ready.
bool QueryReady(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = kQuery;
  ctx.r4.u64 = kQueryData;
  ctx.r5.u64 = 4;
  Call(ctx, base, sub_8213B7F8, 0x82010D20);
  return ctx.r3.u32 == 0;
}

// CreateQuery as the title's library lays the object out, then Issue(begin),
// Issue(end) and a first GetData.
void AskOcclusionQuery(PPCContext& ctx, uint8_t* base, uint32_t device) {
  // NtAllocateVirtualMemory(&address, &size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)
  PPC_STORE_U32(kAllocAddress, kQueryBlock);
  PPC_STORE_U32(kAllocSize, kQueryBlockSize);
  ctx.r3.u64 = kAllocAddress;
  ctx.r4.u64 = kAllocSize;
  ctx.r5.u64 = 0x3000;
  ctx.r6.u64 = 4;
  Call(ctx, base, __imp__NtAllocateVirtualMemory, 0x82010D04);
  if (ctx.r3.u32 != 0) return;
  for (uint32_t i = 0; i < 152; i += 4) PPC_STORE_U32(kQuery + i, 0);
  PPC_STORE_U32(kQuery + 0, device);
  PPC_STORE_U32(kQuery + 4, kOcclusionQuery);
  // A result block of 64 bytes for each tile the query may be counted over.
  for (uint32_t k = 0; k < 30; ++k) PPC_STORE_U32(kQuery + 28 + 4 * k, kQueryBlock + 64 * k);
  PPC_STORE_U32(kQueryData, 0xFFFFFFFFu);
  for (const uint32_t flags : {kQueryBegin, kQueryEnd}) {
    ctx.r3.u64 = kQuery;
    ctx.r4.u64 = flags;
    Call(ctx, base, sub_8213B570, 0x82010D10 + 4 * flags);
  }
}

// The title rewrites its quad's texture in place, texel by texel in the
// console's tiled order, with plain stores of its own code: nothing tells the
// renderer but the pages' write watch.
void RewriteTexture(uint8_t* base, uint32_t texel) {
  const uint32_t texels = kTextureFetch[1] & 0xFFFFF000u;
  const uint32_t pitch = ((kTextureFetch[0] >> 22) & 0x1FF) * 32;
  for (uint32_t y = 0; y < kTextureSize; ++y) {
    for (uint32_t x = 0; x < kTextureSize; ++x) PPC_STORE_U32(texels + TiledOffset(x, y, pitch, 2), texel);
  }
}

// The words Lock leaves for its caller (the texels' address, the row pitch
// and the rectangle's offset), and the header's locked state: the
// library marks a locked texture in bits 8-11 of its common word and keeps
// the 128-byte lines written through the lock at +20 (first line in the high
// half, last in the low half; 0xFFFF0000 for none) until Unlock.
constexpr uint32_t kLockWords = 0xA0106300;
constexpr uint32_t kLockedCommon = kTextureCommon | 0x100;
constexpr uint32_t kTextureLines = kTextureSize * kTextureSize * 4 / 128;

// The title locks the quad's texture, writes new texels through the lock and
// unlocks it.
void RewriteLocked(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = kTextureHeader;
  ctx.r4.u64 = 0;  // level 0
  ctx.r5.u64 = 0;  // the whole level
  ctx.r6.u64 = 0;  // no flags
  ctx.r7.u64 = kLockWords;
  ctx.r8.u64 = kLockWords + 4;
  ctx.r10.u64 = kLockWords + 8;
  Call(ctx, base, sub_8212C7E8, 0x82010D40);
  PPC_STORE_U32(kTextureHeader, kLockedCommon);
  RewriteTexture(base, kLockedTexel);
  PPC_STORE_U32(kTextureHeader + 20, kTextureLines - 1);
  PPC_STORE_U32(kTextureHeader + 24, 0xFFFF0000u);
  ctx.r3.u64 = kTextureHeader;
  ctx.r4.u64 = kTextureFetch[1] & 0xFFFFF000u;
  ctx.r5.u64 = 0;
  Call(ctx, base, sub_8212DBE0, 0x82010D44);
  PPC_STORE_U32(kTextureHeader, kTextureCommon);
  PPC_STORE_U32(kTextureHeader + 20, 0);
  PPC_STORE_U32(kTextureHeader + 24, 0);
}

// The title destroys its quad's texture and makes it again over the same
// texels, as it does when a level changes: the destroy releases what the
// renderer holds for the old header and its base.
void RemakeTexture(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = kTextureHeader;
  Call(ctx, base, sub_8212D750, 0x82010D30);
  ctx.r3.u64 = kTextureSize;
  ctx.r4.u64 = kTextureSize;
  ctx.r5.u64 = 1;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = kColourFormat;
  Call(ctx, base, sub_8212D210, 0x82010D34);
}

// ClearF of colour target 0 over a rectangle of the frame's lower right
// corner, outside the quad, in pure green.
constexpr uint32_t kClearRect = 0xA0106400;   // x1, y1, x2, y2
constexpr uint32_t kClearColour = 0xA0106410;  // r, g, b, a
void ClearCorner(PPCContext& ctx, uint8_t* base, uint32_t device) {
  const uint32_t rect[4] = {kClearLeft, kClearTop, kClearRight, kClearBottom};
  const uint32_t colour[4] = {0, 0x3F800000, 0, 0x3F800000};
  for (uint32_t i = 0; i < 4; ++i) {
    PPC_STORE_U32(kClearRect + 4 * i, rect[i]);
    PPC_STORE_U32(kClearColour + 4 * i, colour[i]);
  }
  ctx.r3.u64 = device;
  ctx.r4.u64 = 1;  // colour target 0
  ctx.r5.u64 = kClearRect;
  ctx.r6.u64 = kClearColour;
  ctx.f1.f64 = 1.0;
  ctx.r8.u64 = 0;
  Call(ctx, base, sub_82131018, 0x82010D50);
}

// Kick (r4 = 0: no wait) and one scene item, which ends in a tail packet.
void KickAndSceneItem(PPCContext& ctx, uint8_t* base, uint32_t device) {
  ctx.r3.u64 = device;
  ctx.r4.u64 = 0;
  Call(ctx, base, sub_821384F0, 0x82010D60);
  ctx.r3.u64 = device;
  Call(ctx, base, sub_821083B8, 0x82010D64);
}

// The title loads a world: loading begins, the world's resource (a key of
// the renderer's world list) loads, loading ends.
constexpr uint32_t kWorldKey = 0x2531056D;
void LoadWorld(PPCContext& ctx, uint8_t* base) {
  Call(ctx, base, sub_82685460, 0x82010D80);
  ctx.r3.u64 = kWorldKey;
  Call(ctx, base, sub_8264B3B0, 0x82010D84);
  Call(ctx, base, sub_82684C48, 0x82010D88);
}

// Four 64 x 32 5:6:5 textures, tiled and linear, 8-in-16 and unswapped,
// that the title resolves a corner of the frame into and then reads back
// through Lock: it shows the last texel of each as a small ClearF rectangle
// of its own.
constexpr uint32_t kResolvedHeaders = 0xA0106600;  // 64 bytes apart
constexpr uint32_t kResolvedTexels = 0xA0108000;   // 4 KiB apart
constexpr uint32_t kResolveRect = 0xA0106900;
constexpr uint32_t kResolvedWidth = 64, kResolvedHeight = 32;
uint32_t ResolvedHeader(uint32_t i) { return kResolvedHeaders + 64 * i; }
bool ResolvedTiled(uint32_t i) { return i < 2; }
uint32_t ResolvedEndian(uint32_t i) { return i % 2 == 0 ? 1 : 0; }

void MakeResolvedTextures(uint8_t* base) {
  for (uint32_t i = 0; i < 4; ++i) {
    const std::array<uint32_t, 6> fetch = {(ResolvedTiled(i) ? 0x80000000u : 0u) | (kResolvedWidth / 32) << 22 | 2,
                                           (kResolvedTexels + 0x1000 * i) | ResolvedEndian(i) << 6 | 4,
                                           (kResolvedWidth - 1) | (kResolvedHeight - 1) << 13,
                                           0x01000D10, 0, 0x200};
    const auto words = TextureHeaderWords(fetch);
    for (uint32_t w = 0; w < words.size(); ++w) PPC_STORE_U32(ResolvedHeader(i) + 4 * w, words[w]);
    for (uint32_t b = 0; b < 0x1000; b += 4) PPC_STORE_U32(kResolvedTexels + 0x1000 * i + b, 0);
  }
}

// Resolve of colour target 0's 64 x 32 pixels at the green rectangle's
// corner into each texture.
void ResolveCorner(PPCContext& ctx, uint8_t* base, uint32_t device) {
  MakeResolvedTextures(base);
  const uint32_t rect[4] = {kClearLeft, kClearTop, kClearLeft + kResolvedWidth, kClearTop + kResolvedHeight};
  for (uint32_t i = 0; i < 4; ++i) PPC_STORE_U32(kResolveRect + 4 * i, rect[i]);
  for (uint32_t i = 0; i < 4; ++i) {
    ctx.r3.u64 = device;
    ctx.r4.u64 = 0;  // colour target 0, no clears
    ctx.r5.u64 = kResolveRect;
    ctx.r6.u64 = ResolvedHeader(i);
    ctx.r7.u64 = 0;
    ctx.r10.u64 = 0;
    ctx.f1.f64 = 1.0;
    Call(ctx, base, sub_821398C8, 0x82010D90);
  }
}

// The last texel of each resolved texture as the title reads it after its
// Lock, as a colour (r, g, b, 1).
std::array<std::array<float, 4>, 4> resolved_colours{};

// It locks the rectangle of that one texel and reads it where the lock's
// words put it.
void ReadResolved(PPCContext& ctx, uint8_t* base) {
  const uint32_t x = kResolvedWidth - 1, y = kResolvedHeight - 1;
  const uint32_t rect[4] = {x, y, x + 1, y + 1};
  for (uint32_t k = 0; k < 4; ++k) PPC_STORE_U32(kResolveRect + 4 * k, rect[k]);
  for (uint32_t i = 0; i < 4; ++i) {
    ctx.r3.u64 = ResolvedHeader(i);
    ctx.r4.u64 = 0;
    ctx.r5.u64 = kResolveRect;
    ctx.r6.u64 = 0;
    ctx.r7.u64 = kLockWords;
    ctx.r8.u64 = kLockWords + 4;
    ctx.r10.u64 = kLockWords + 8;
    Call(ctx, base, sub_8212C7E8, 0x82010DA0);
    const uint8_t* texel = base + PPC_LOAD_U32(kLockWords) + PPC_LOAD_U32(kLockWords + 8);
    const uint32_t value = ResolvedEndian(i) == 1 ? (texel[0] << 8 | texel[1]) : (texel[1] << 8 | texel[0]);
    resolved_colours[i] = {static_cast<float>(value >> 11) / 31.0f, static_cast<float>((value >> 5) & 63) / 63.0f,
                           static_cast<float>(value & 31) / 31.0f, 1.0f};
  }
}

void ShowResolved(PPCContext& ctx, uint8_t* base, uint32_t device) {
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t rect[4] = {kShownLeft + kShownStep * i, kShownTop, kShownLeft + kShownStep * i + kShownSize,
                              kShownTop + kShownSize};
    for (uint32_t k = 0; k < 4; ++k) {
      uint32_t bits;
      std::memcpy(&bits, &resolved_colours[i][k], 4);
      PPC_STORE_U32(kClearRect + 4 * k, rect[k]);
      PPC_STORE_U32(kClearColour + 4 * k, bits);
    }
    ctx.r3.u64 = device;
    ctx.r4.u64 = 1;
    ctx.r5.u64 = kClearRect;
    ctx.r6.u64 = kClearColour;
    ctx.f1.f64 = 1.0;
    ctx.r8.u64 = 0;
    Call(ctx, base, sub_82131018, 0x82010DB0);
  }
}

}  // namespace

void DestroyOneObject(PPCContext& ctx, uint8_t* base, uint32_t lr) {
  const uint64_t return_address = ctx.lr;
  Call(ctx, base, sub_8266BA98, lr);
  ctx.lr = return_address;
}

namespace {

// The title's state words the three destroy routines are conditioned on, and
// the objects the tour points them at.
constexpr uint32_t kDeferredPointer = 0x82C0EBF4;  // object, busy word at +4
constexpr uint32_t kDisplayWord = 0x82C0EBE0;
constexpr uint32_t kSectorPointer = 0x8272F2B0;  // object, busy word at +0x2C
constexpr uint32_t kDeferredObject = 0xA0106500, kSectorObject = 0xA0106540;

// A destroy of the display objects while nothing is pending (it waits for
// nothing and is not counted), then the three destroys with their state set,
// each destroying one object.
void DestroyInOrder(PPCContext& ctx, uint8_t* base) {
  Call(ctx, base, sub_82659F40, 0x82010D70);
  for (uint32_t i = 0; i < 64; i += 4) {
    PPC_STORE_U32(kDeferredObject + i, 0);
    PPC_STORE_U32(kSectorObject + i, 0);
  }
  PPC_STORE_U32(kDeferredObject + 4, 1);
  PPC_STORE_U32(kSectorObject + 0x2C, 1);
  PPC_STORE_U32(kDeferredPointer, kDeferredObject);
  PPC_STORE_U32(kDisplayWord, 1);
  PPC_STORE_U32(kSectorPointer, kSectorObject);
  Call(ctx, base, sub_8267DDC0, 0x82010D74);
  Call(ctx, base, sub_82659F40, 0x82010D78);
  Call(ctx, base, sub_8267DA90, 0x82010D7C);
  PPC_STORE_U32(kDeferredPointer, 0);
  PPC_STORE_U32(kDisplayWord, 0);
  PPC_STORE_U32(kSectorPointer, 0);
}

}  // namespace

bool Selected() {
  static const bool tour = [] {
    const char* scene = std::getenv("QUENMARK_STANDIN_SCENE");
    return scene != nullptr && std::string_view(scene) == "tour";
  }();
  return tour;
}

void BeforeQuad(PPCContext& ctx, uint8_t* base) {
  const uint32_t frame = PPC_LOAD_U32(kFrameCount);
  const PPCContext saved = ctx;
  // The title asks for the query's data once a frame until the GPU's fence
  // has passed the query's end.
  static bool asked = false, answered = false;
  if (frame == kQueryFrame) {
    AskOcclusionQuery(ctx, base, PPC_LOAD_U32(kDeviceWord));
    asked = true;
  }
  if (asked && !answered && frame < kQueryFrame + kQueryPolls) answered = QueryReady(ctx, base);
  if (frame == kTexelWriteFrame) RewriteTexture(base, kWrittenTexel);
  if (frame == kRemakeFrame) RemakeTexture(ctx, base);
  if (frame == kLockFrame) RewriteLocked(ctx, base);
  if (frame >= kClearFrame) ClearCorner(ctx, base, PPC_LOAD_U32(kDeviceWord));
  if (frame == kKickFrame) KickAndSceneItem(ctx, base, PPC_LOAD_U32(kDeviceWord));
  if (frame == kDestroyOrderFrame) DestroyInOrder(ctx, base);
  if (frame == kLoadingFrame) LoadWorld(ctx, base);
  if (frame == kResolveFrame) ResolveCorner(ctx, base, PPC_LOAD_U32(kDeviceWord));
  if (frame == kResolveFrame + 1) ReadResolved(ctx, base);
  if (frame > kResolveFrame) ShowResolved(ctx, base, PPC_LOAD_U32(kDeviceWord));
  ctx = saved;
}

namespace {

// The one-dimensional vertex texture: 16 texels of 8:8:8:8, linear, with no
// pitch of its own; texel 15 holds kLineTexel, the others zero.
constexpr uint32_t kLineTexels = 0xA0107000;
constexpr uint32_t kLineWidth = 16;

void WriteLineTexels(uint8_t* base) {
  // Written once, so the texture keeps the one upload it has.
  if (PPC_LOAD_U32(kLineTexels + 4 * (kLineWidth - 1)) == kLineTexel) return;
  for (uint32_t i = 0; i < kLineWidth; ++i) {
    PPC_STORE_U32(kLineTexels + 4 * i, i == kLineWidth - 1 ? kLineTexel : 0u);
  }
}

// Draws a small quad covering x left..right, y bottom..top with the quad's
// state, the given vertex shader and fetch constant `fetch` dirty, its
// vertices at `vertices`; each vertex's coordinates are texel (63, 63)'s
// centre.
void DrawSmallQuad(PPCContext& ctx, uint8_t* base, uint32_t device, uint32_t shader, uint32_t fetch,
                   uint32_t vertices, const float (&box)[4], uint32_t lr) {
  constexpr float kLastTexel = 63.5f / 64.0f;
  const float left = box[0], right = box[1], bottom = box[2], top = box[3];
  const float corners[4][2] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
  for (uint32_t v = 0; v < 4; ++v) {
    const float words[5] = {corners[v][0], corners[v][1], 0.5f, kLastTexel, kLastTexel};
    for (uint32_t i = 0; i < 5; ++i) PPC_STORE_U32(vertices + 20 * v + 4 * i, FloatBits(words[i]));
  }
  const PPCContext saved = ctx;
  PPC_STORE_U32(device + 0x3190, shader);
  PPC_STORE_U32(device + 0x778, (vertices & 0x1FFFFFFF) | 3);
  PPC_STORE_U32(device + 0x77C, 0x52);
  PPC_STORE_U32(device + 4 * 7, PPC_LOAD_U32(device + 4 * 7) | (0x80000000u >> fetch) | 0x00000001u);
  ctx.r3.u64 = device;
  ctx.r4.u64 = 4;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = 6;
  Call(ctx, base, sub_82137E00, lr);
  ctx = saved;
}

// The alpha-tested draw into the multisampled surface; the quad's render
// state and targets are as they were after it.
void DrawMultisampled(PPCContext& ctx, uint8_t* base, uint32_t device) {
  static bool made = false;
  const PPCContext saved = ctx;
  if (!made) {
    ctx.r3.u64 = kCoverageSize;
    ctx.r4.u64 = kCoverageSize;
    ctx.r5.u64 = kColourFormat;
    ctx.r6.u64 = 2;  // four samples
    ctx.r7.u64 = 0;
    Call(ctx, base, sub_8212D330, 0x82010DCC);
    made = ctx.r3.u32 == kMultisampleHeader;
    ctx = saved;
    if (!made) return;
  }
  constexpr uint32_t kColourTarget = 0x3090, kBlendControl = 0x2938, kColourControl = 0x293C, kAlphaRef = 0x2904;
  const uint32_t target = PPC_LOAD_U32(device + kColourTarget);
  const uint32_t blend = PPC_LOAD_U32(device + kBlendControl), colour = PPC_LOAD_U32(device + kColourControl),
                 reference = PPC_LOAD_U32(device + kAlphaRef);
  ctx.r3.u64 = device;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = kMultisampleHeader;
  Call(ctx, base, sub_8212ADA0, 0x82010DD0);
  ctx = saved;
  // Source one, destination zero, added: no colour blending; the alpha test
  // passes alpha at least the reference.
  PPC_STORE_U32(device + kBlendControl, 0x00010001);
  PPC_STORE_U32(device + kColourControl, (colour & ~0x1Fu) | 0x8u | 6u);
  PPC_STORE_U32(device + kAlphaRef, FloatBits(0.5f));
  DrawSmallQuad(ctx, base, device, title_shaders::kVertexObject, 0, 0xA0106D00, {-0.5f, 0.5f, -0.5f, 0.5f},
                0x82010DC8);
  PPC_STORE_U32(device + kBlendControl, blend);
  PPC_STORE_U32(device + kColourControl, colour);
  PPC_STORE_U32(device + kAlphaRef, reference);
  ctx.r3.u64 = device;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = target;
  Call(ctx, base, sub_8212ADA0, 0x82010DD4);
  ctx = saved;
}

}  // namespace

void AfterQuad(PPCContext& ctx, uint8_t* base, uint32_t device) {
  const uint32_t quad_vertices[2] = {PPC_LOAD_U32(device + 0x778), PPC_LOAD_U32(device + 0x77C)};
  // Fetch 16, the vertex stage's first texture: the quad's texture.
  for (uint32_t i = 0; i < 6; ++i) PPC_STORE_U32(device + 0x600 + 4 * i, PPC_LOAD_U32(device + 0x480 + 4 * i));
  DrawSmallQuad(ctx, base, device, title_shaders::kTourVertexObject, 16, 0xA0106C00,
                {kMovedLeft, kMovedRight, kMovedBottom, kMovedTop}, 0x82010DC0);
  // Fetch 17: the line of texels, one-dimensional, its pitch field 0.
  WriteLineTexels(base);
  const uint32_t line[6] = {0x00000002, (kLineTexels & 0x1FFFF000) | 0x86, kLineWidth - 1, 0x01000D10, 0, 0};
  for (uint32_t i = 0; i < 6; ++i) PPC_STORE_U32(device + 0x480 + 24 * 17 + 4 * i, line[i]);
  DrawSmallQuad(ctx, base, device, title_shaders::kTour1DVertexObject, 17, 0xA0106C80,
                {kLineLeft, kLineRight, kLineBottom, kLineTop}, 0x82010DC4);
  PPC_STORE_U32(device + 0x3190, title_shaders::kVertexObject);
  DrawMultisampled(ctx, base, device);
  PPC_STORE_U32(device + 0x3190, title_shaders::kVertexObject);
  PPC_STORE_U32(device + 0x778, quad_vertices[0]);
  PPC_STORE_U32(device + 0x77C, quad_vertices[1]);
  PPC_STORE_U32(device + 4 * 7, PPC_LOAD_U32(device + 4 * 7) | 0x00000001u);
}

}  // namespace tour_scene

// The scene-item routine: it asks the device's flush service for room for
// its 16-byte tail packet (a type-3 NOP of three words), writes the packet
// there and moves the device's write cursor past it.
PPC_FUNC_IMPL(__imp__sub_821083B8) {
  const uint64_t return_address = ctx.lr;
  const uint32_t device = PPC_LOAD_U32(scene_data::kDeviceWord);
  ctx.r3.u64 = device;
  ctx.lr = 0x82108E24;
  sub_8212F608(ctx, base);
  const uint32_t room = ctx.r3.u32;
  if (room != 0 && room != 0x80000000u) {
    PPC_STORE_U32(room, 0xC0021000u);
    for (uint32_t i = 1; i < 4; ++i) PPC_STORE_U32(room + 4 * i, 0);
    PPC_STORE_U32(device + 0x30, room + 16);
  }
  ctx.lr = return_address;
}

// The title's destroy routines for its deferred, display and sector-switch
// objects: each destroys one object (the stand-in keeps no block of its own
// for them, so nothing is freed).
PPC_FUNC_IMPL(__imp__sub_8267DDC0) { tour_scene::DestroyOneObject(ctx, base, 0x8267DE00); }
PPC_FUNC_IMPL(__imp__sub_82659F40) { tour_scene::DestroyOneObject(ctx, base, 0x82659F80); }
PPC_FUNC_IMPL(__imp__sub_8267DA90) { tour_scene::DestroyOneObject(ctx, base, 0x8267DAD0); }

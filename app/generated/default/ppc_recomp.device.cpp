// Translated routines of the executable's Direct3D device creation (stand-in
// output of the recompiler): the device wrapper that the start-up routine
// calls, the creation routine 0x8213ECE8 and the service routines it calls.
// Hooked routines are reached through the product's hooks; their translated
// bodies are the __imp__sub_X functions here.
//
// QUENMARK_STANDIN_MUTATE=<row> breaks one step on purpose, so that the
// renderer's refusal of it can be shown (the rows are the names passed to
// Mutation here and in the start-up queries).
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <vantor/kernel/exports.h>
#include <vantor/system/guest_records.h>

#include "gpu/host/device_models.h"
#include "ppc_recomp_shared.h"
#include "scene_data.h"
#include "title_data.h"

namespace {

using namespace title_data;
using scene_data::kColourHeader;
using scene_data::kDepthHeader;
using scene_data::kDeviceWord;

// Wrapper object, headers and results in the title's data section.
constexpr uint32_t kWrapper = PPC_DATA_BASE + 0x800;  // 448 bytes
constexpr uint32_t kParams = kWrapper + 324;
constexpr uint32_t kGammaType = PPC_DATA_BASE + 0xA80;
constexpr uint32_t kGammaPower = PPC_DATA_BASE + 0xA84;
constexpr uint32_t kAllocAddress = PPC_DATA_BASE + 0xA94;
constexpr uint32_t kAllocSize = PPC_DATA_BASE + 0xA98;
constexpr uint32_t kDeviceSize = 24576;

bool Mutation(std::string_view row) {
  static const char* const chosen = std::getenv("QUENMARK_STANDIN_MUTATE");
  return chosen != nullptr && row == chosen;
}

void Call(PPCContext& ctx, uint8_t* base, PPCFunc* routine, uint32_t lr) {
  ctx.lr = lr;
  routine(ctx, base);
}

}  // namespace

// The device wrapper: makes the device record and the presentation
// parameters, creates the device, binds its colour and depth surfaces, asks
// for the display gamma and clears the last error. r3 = 1 on success.
PPC_FUNC_IMPL(sub_82010700) {
  const uint64_t return_address = ctx.lr;
  for (uint32_t i = 0; i < 448; i += 4) PPC_STORE_U32(kWrapper + i, 0);
  PPC_STORE_U32(kParams + 0, 1280);
  PPC_STORE_U32(kParams + 4, 720);
  PPC_STORE_U32(kParams + 8, 0x18280186);
  PPC_STORE_U32(kParams + 52, 1);
  PPC_STORE_U32(kParams + 56, 1);
  PPC_STORE_U32(kParams + 60, 1);
  // NtAllocateVirtualMemory(&address, &size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)
  PPC_STORE_U32(kAllocAddress, 0);
  PPC_STORE_U32(kAllocSize, kDeviceSize);
  ctx.r3.u64 = kAllocAddress;
  ctx.r4.u64 = kAllocSize;
  ctx.r5.u64 = 0x3000;
  ctx.r6.u64 = 4;
  ctx.r7.u64 = 0;
  Call(ctx, base, __imp__NtAllocateVirtualMemory, 0x82010720);
  const uint32_t device = PPC_LOAD_U32(kAllocAddress);
  for (uint32_t i = 0; i < kDeviceSize; i += 4) PPC_STORE_U32(device + i, 0);
  PPC_STORE_U32(device + 60, 1);
  PPC_STORE_U8(device + 10942, 4);
  PPC_STORE_U32(device + 22280, kDeviceFlags);
  if (!Mutation("caller-sentinel")) PPC_STORE_U32(device + 21540, kSentinel);
  PPC_STORE_U32(device + 21544, kSentinel);
  for (uint32_t i = 0; i < 41; ++i) PPC_STORE_U32(device + 21680 + 4 * i, kSentinel);
  const float rect[4] = {0.0f, 0.0f, 1280.0f, 720.0f};
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &rect[i], 4);
    PPC_STORE_U32(device + 12640 + 4 * i, bits);
  }
  // The current scissor rectangle (x1, y1, x2, y2) covers the whole frame as
  // well: the tiled frame puts it back after its first-tile clear.
  for (uint32_t i = 0; i < 4; ++i) PPC_STORE_U32(device + 12668 + 4 * i, static_cast<uint32_t>(rect[i]));
  ctx.r3.u64 = device + 14928;
  Call(ctx, base, __imp__RtlInitializeCriticalSection, 0x82010730);

  ctx.r3.u64 = device;
  ctx.r4.u64 = kParams;
  Call(ctx, base, sub_8213ECE8, Mutation("creation-lr") ? kCreationLr + 4 : kCreationLr);
  if (Mutation("second-creation")) {
    ctx.r3.u64 = device;
    ctx.r4.u64 = kParams;
    Call(ctx, base, sub_8213ECE8, kCreationLr);
  }
  PPC_STORE_U32(kDeviceWord, device);
  PPC_STORE_U32(kWrapper + 16, device);

  // The colour and depth surfaces of one EDRAM tile (CreateSurface answers
  // their headers); the start screen draws into a whole 1280 x 720 colour target.
  static const bool start_screen = [] {
    const char* scene = std::getenv("QUENMARK_STANDIN_SCENE");
    return scene != nullptr && std::string_view(scene) == "start";
  }();
  ctx.r3.u64 = scene_data::kTileWidth;
  ctx.r4.u64 = start_screen ? 720 : scene_data::kTileHeight;
  ctx.r5.u64 = scene_data::kColourFormat;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = 0;
  Call(ctx, base, sub_8212D330, 0x82010750);
  ctx.r3.u64 = scene_data::kTileWidth;
  ctx.r4.u64 = scene_data::kTileHeight;
  ctx.r5.u64 = scene_data::kDepthFormat;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = 0;
  Call(ctx, base, sub_8212D330, 0x82010754);
  ctx.r3.u64 = device;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = kColourHeader;
  Call(ctx, base, sub_8212ADA0, kFirstTargetLr);
  if (Mutation("slot-4")) {
    ctx.r3.u64 = device;
    ctx.r4.u64 = 4;
    ctx.r5.u64 = kColourHeader;
    Call(ctx, base, sub_8212ADA0, kFirstTargetLr + 4);
  }
  ctx.r3.u64 = device;
  ctx.r4.u64 = kDepthHeader;
  Call(ctx, base, sub_8212B108, kDepthLr);
  ctx.r3.u64 = kGammaType;
  ctx.r4.u64 = kGammaPower;
  Call(ctx, base, __imp__VdGetCurrentDisplayGamma, kGammaLr);
  ctx.r3.u64 = 0;
  Call(ctx, base, sub_8217F550, kLastErrorLr);
  if (Mutation("tripwire")) Call(ctx, base, sub_8212EE38, 0x820107A0);
  ctx.r3.u64 = 1;
  ctx.lr = return_address;
}

// The device creation: r3 = device record, r4 = presentation parameters.
PPC_FUNC_IMPL(__imp__sub_8213ECE8) {
  const uint64_t return_address = ctx.lr;
  const uint32_t device = ctx.r3.u32;
  const uint32_t params = ctx.r4.u32;
  if (Mutation("engine-callback-byte")) PPC_STORE_U8(kEngineCallback + 5, 0);
  ctx.r3.u64 = kEngineR3;
  ctx.r4.u64 = kEngineCallback;
  ctx.r5.u64 = kEngineR5;
  ctx.r6.u64 = kEngineR6;
  ctx.r7.u64 = kEngineR7;
  Call(ctx, base, __imp__VdInitializeEngines, kEngineLr);
  if (Mutation("interrupt-code-byte")) PPC_STORE_U8(kInterruptCallback + 100, 0);
  const int registrations = Mutation("second-registration") ? 2 : 1;
  for (int i = 0; i < registrations; ++i) {
    ctx.r3.u64 = kInterruptCallback;
    ctx.r4.u64 = device;
    Call(ctx, base, __imp__VdSetGraphicsInterruptCallback, kInterruptLr);
  }
  if (Mutation("workers-before-ring")) {
    ctx.r3.u64 = device;
    Call(ctx, base, sub_821480D0, kWorkersLr);
  }
  ctx.r3.u64 = device;
  ctx.r4.u64 = params + 72;
  Call(ctx, base, sub_8212FA80, kRingLr);
  ctx.r3.u64 = device;
  Call(ctx, base, sub_821480D0, kWorkersLr);
  ctx.r3.u64 = device;
  Call(ctx, base, sub_82131428, kCacheLr);
  ctx.r3.u64 = device;
  Call(ctx, base, sub_821483D0, kInitializerLr);
  ctx.r3.u64 = device;
  ctx.r4.u64 = params;
  Call(ctx, base, sub_8213E8F0, kVideoLr);
  ctx.r3.u64 = device;
  ctx.r1.u64 = ctx.r1.u32 - 0x100;
  Call(ctx, base, sub_8213E610, kDefaultsLr);
  ctx.r1.u64 = ctx.r1.u32 + 0x100;
  ctx.r3.u64 = 0;
  ctx.r4.u64 = 0xFFFFFFFF;
  Call(ctx, base, sub_8217DDB0, kExternalLr);
  ctx.r3.u64 = device;
  Call(ctx, base, sub_8212F608, kFlushLr);
  ctx.r3.u64 = device;
  Call(ctx, base, sub_82143FF8, kCallbacksLr);
  ctx.r3.u64 = device;
  ctx.r4.u64 = 1;
  ctx.r5.u64 = 1;
  Call(ctx, base, sub_821445D8, kEdramLr);
  ctx.r3.u64 = device;
  ctx.r4.u64 = 0;
  Call(ctx, base, sub_821280B0, kDirtyLr);
  Call(ctx, base, __imp__VdIsHSIOTrainingSucceeded, kHsioLr);
  ctx.r3.u64 = 1;
  ctx.lr = return_address;
}

// The last-error setter: the code in r3 becomes the calling thread's last
// error unless a DPC is active on the processor.
PPC_FUNC_IMPL(__imp__sub_8217F550) {
  const uint32_t pcr = ctx.r13.u32;
  if (pcr != 0 && PPC_LOAD_U32(pcr + 0x150) == 0) {
    const uint32_t thread = PPC_LOAD_U32(pcr + vantor::system::guest::pcr::kCurrentThread);
    PPC_STORE_U32(thread + 0x160, ctx.r3.u32);
  }
}

// Service routines whose effects the native renderer provides itself; with
// the emulated graphics processor they answer success and change nothing.
PPC_FUNC_IMPL(__imp__sub_8212FA80) { ctx.r3.u64 = 0; (void)base; }
PPC_FUNC_IMPL(__imp__sub_821480D0) { ctx.r3.u64 = 1; (void)base; }
PPC_FUNC_IMPL(__imp__sub_82131428) { ctx.r3.u64 = 1; (void)base; }
PPC_FUNC_IMPL(__imp__sub_8213E8F0) { ctx.r3.u64 = 1; (void)base; }
// The initializer and the defaults fill the device record's register shadow
// and fetch constants; the stand-in leaves the bytes that the renderer's
// models of these two routines write, so that the title's draws carry the
// same state with and without the native renderer.
PPC_FUNC_IMPL(__imp__sub_821483D0) { gpu::ApplyInitializerWords(base + ctx.r3.u32); }
PPC_FUNC_IMPL(__imp__sub_8213E610) { gpu::ApplyDefaultState(base, ctx.r3.u32, PPC_LOAD_U8(ctx.r1.u32 - 85)); }
PPC_FUNC_IMPL(__imp__sub_8217DDB0) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(__imp__sub_8212F608) { ctx.r3.u64 = 0x80000000u; (void)base; }
PPC_FUNC_IMPL(__imp__sub_82143FF8) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(__imp__sub_821445D8) { ctx.r3.u64 = 1; (void)base; }
// The dirty-state reset: marks all 40 bytes of the state block dirty.
PPC_FUNC_IMPL(__imp__sub_821280B0) {
  for (uint32_t i = 0; i < 40; ++i) PPC_STORE_U8(ctx.r3.u32 + i, 0xFF);
}
// The target setters keep the bound headers in the device record (colour
// slots 0 to 3 at 0x3090, depth at 0x30A0).
PPC_FUNC_IMPL(__imp__sub_8212ADA0) {
  if (ctx.r4.u32 < 4) PPC_STORE_U32(ctx.r3.u32 + 0x3090 + 4 * ctx.r4.u32, ctx.r5.u32);
}
PPC_FUNC_IMPL(__imp__sub_8212B108) { PPC_STORE_U32(ctx.r3.u32 + 0x30A0, ctx.r4.u32); }
PPC_FUNC_IMPL(__imp__sub_82128270) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(__imp__sub_8212F708) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(__imp__sub_8212F950) { ctx.r3.u64 = 0; (void)base; }

// The legacy graphics path and the loading begin and end: nothing to do here.
#define STANDIN_EMPTY(name) \
  PPC_FUNC_IMPL(__imp__##name) { (void)ctx; (void)base; }
STANDIN_EMPTY(sub_8212EE38)
STANDIN_EMPTY(sub_8212EF28)
STANDIN_EMPTY(sub_8212ED70)
STANDIN_EMPTY(sub_8212F530)
STANDIN_EMPTY(sub_8212F7E0)
STANDIN_EMPTY(sub_82146C48)
STANDIN_EMPTY(sub_82147C98)
STANDIN_EMPTY(sub_82147890)
STANDIN_EMPTY(sub_821476E8)
STANDIN_EMPTY(sub_82131140)
STANDIN_EMPTY(sub_82131DD8)
STANDIN_EMPTY(sub_8213EF10)
STANDIN_EMPTY(sub_82685460)
STANDIN_EMPTY(sub_82684C48)
// Device routines whose command packets the native renderer sends nowhere.
STANDIN_EMPTY(sub_8212D208)
STANDIN_EMPTY(sub_8212D598)
STANDIN_EMPTY(sub_8212E050)
STANDIN_EMPTY(sub_8212E310)
STANDIN_EMPTY(sub_82139138)
STANDIN_EMPTY(sub_821384F0)
STANDIN_EMPTY(sub_821024A8)
#undef STANDIN_EMPTY

// The resource Lock (r3 = the resource). The thread that holds the device
// lock (the device's lock-owner word names it) first writes out what it has
// gathered: a NOP packet naming the resource at the device's command cursor.
// Any other thread locks at once.
PPC_FUNC_IMPL(__imp__sub_8212D950) {
  namespace guest = vantor::system::guest;
  const uint32_t device = PPC_LOAD_U32(kDeviceWord);
  const uint32_t pcr = ctx.r13.u32;
  if (device == 0 || pcr == 0) return;
  const uint32_t thread = PPC_LOAD_U32(pcr + guest::pcr::kCurrentThread);
  if (thread == 0 || PPC_LOAD_U32(device + 10888) != PPC_LOAD_U32(thread + guest::thread_block::kThreadId)) return;
  const uint32_t cursor = PPC_LOAD_U32(device + 0x30);
  if (cursor == 0) return;
  PPC_STORE_U32(cursor, 0xC0001000u);  // type 3, NOP, one word
  PPC_STORE_U32(cursor + 4, ctx.r3.u32);
  PPC_STORE_U32(device + 0x30, cursor + 8);
}

// The title's list delivery and object destroy: the stand-in title hands
// over no lists. Its three destroy routines are in ppc_recomp.tour.cpp.
PPC_FUNC_IMPL(__imp__sub_820EFFB8) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(__imp__sub_8266BA98) { (void)ctx; (void)base; }

// The ring allocator: r4 words at an alignment of r5 bytes from the scene's
// vertex ring, starting over at its beginning when the room runs out; 0 for a
// request the ring cannot hold. Only the runtime's renderer reaches it: the
// native renderer answers BeginVertices from its own area.
PPC_FUNC_IMPL(__imp__sub_8212EA18) {
  (void)base;
  static uint32_t cursor = 0;
  const uint64_t bytes = uint64_t{ctx.r4.u32} * 4;
  const uint32_t alignment = ctx.r5.u32;
  if (bytes == 0 || bytes > scene_data::kVertexRingBytes || alignment == 0 || alignment > 4096 ||
      (alignment & (alignment - 1)) != 0) {
    ctx.r3.u64 = 0;
    return;
  }
  uint64_t offset = (uint64_t{cursor} + alignment - 1) & ~uint64_t{alignment - 1};
  if (offset + bytes > scene_data::kVertexRingBytes) offset = 0;
  cursor = static_cast<uint32_t>(offset + bytes);
  ctx.r3.u64 = scene_data::kVertexRing + offset;
}

// DrawVertices and DrawIndexedVertices write their draw packet, four words,
// at the device's command cursor and move it on (nothing on a device without
// a command area).
namespace {

void WriteDrawPacket(PPCContext& ctx, uint8_t* base, uint32_t kind) {
  const uint32_t device = ctx.r3.u32;
  const uint32_t cursor = PPC_LOAD_U32(device + 0x30);
  if (cursor == 0) return;  // no command area: the device was never initialised
  const uint32_t packet[4] = {0xC0022200u | kind, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32 ^ ctx.r7.u32};
  for (uint32_t i = 0; i < 4; ++i) PPC_STORE_U32(cursor + 4 * i, packet[i]);
  PPC_STORE_U32(device + 0x30, cursor + 16);
}

}  // namespace

PPC_FUNC_IMPL(__imp__sub_82137A18) { WriteDrawPacket(ctx, base, 0); }
PPC_FUNC_IMPL(__imp__sub_82137E00) { WriteDrawPacket(ctx, base, 1); }

// BeginVertices reserves the quad's vertices through the ring allocator,
// writes its packet at the command cursor and leaves the vertex pointer and
// stride in the device for the end of the draw.
PPC_FUNC_IMPL(__imp__sub_821375A0) {
  const uint32_t device = ctx.r3.u32;
  PPCContext reserve = ctx;
  reserve.r4.u64 = ctx.r5.u32 * ctx.r6.u32 / 4;
  reserve.r5.u64 = 4;
  reserve.lr = 0x8213783C;
  sub_8212EA18(reserve, base);
  const uint32_t vertices = reserve.r3.u32;
  const uint32_t cursor = PPC_LOAD_U32(device + 0x30);
  if (cursor == 0 || vertices == 0) {  // no command area, or no room: nothing to draw
    ctx.r3.u64 = 0;
    return;
  }
  PPC_STORE_U32(cursor, 0xC0003500u);
  PPC_STORE_U32(cursor + 4, vertices);
  PPC_STORE_U32(device + 0x30, cursor + 8);
  PPC_STORE_U32(device + 0x3474, cursor + 8);
  PPC_STORE_U32(device + 0x3478, vertices);
  PPC_STORE_U32(device + 0x3480, ctx.r6.u32);
  ctx.r3.u64 = vertices;
}

// Translated routines of the title's shader lookups and materials (stand-in
// output of the recompiler): the vertex and pixel shader lookups, the three
// routines that apply the scene's current material and the routine that
// answers a material's record. The start screen looks up its two shaders and
// applies its one material each frame.
#include "ppc_recomp_shared.h"
#include "scene_data.h"
#include "start_scene.h"
#include "title_shaders.h"

namespace {

constexpr uint32_t kSceneWord = 0x82C0F020;
// The title's shader key records, its scene structure (the current material's
// index at +0x1914, the materials' addresses 0xC88 apart from +0xBF4), the
// material (its texture set's address at +12), the material's record and the
// texture set.
constexpr uint32_t kCensusData = 0x82C20000;
constexpr uint32_t kVertexKey = kCensusData, kPixelKey = kCensusData + 0x10;
constexpr uint32_t kScene = kCensusData + 0x100;
constexpr uint32_t kMaterial = kCensusData + 0x2000, kMaterialRecord = kCensusData + 0x2100;
constexpr uint32_t kTextureSet = kCensusData + 0x2200;

// Call sites of the start screen: the pixel lookup 32 bytes after the vertex
// lookup, as the title pairs them.
constexpr uint32_t kVertexLookupReturn = 0x821082C0, kPixelLookupReturn = 0x821082E0;
constexpr uint32_t kMaterialReturn = 0x821082F0;

void MakeMaterial(uint8_t* base) {
  PPC_STORE_U32(kVertexKey, 0x00000101);
  PPC_STORE_U64(kVertexKey + 8, 0x5153A0C0FFEE0003ull);
  PPC_STORE_U32(kPixelKey, 0x00000202);
  PPC_STORE_U64(kPixelKey + 8, 0x5153A0C0FFEE0104ull);
  PPC_STORE_U32(kScene + 0x1914, 0);
  PPC_STORE_U32(kScene + 0xBF4, kMaterial);
  for (uint32_t i = 0; i < 224; ++i) PPC_STORE_U8(kMaterial + i, i * 3 + 1);
  PPC_STORE_U32(kMaterial + 12, kTextureSet);
  for (uint32_t i = 0; i < 32; ++i) PPC_STORE_U8(kMaterialRecord + i, 0xA0 + i);
  for (uint32_t i = 0; i < 64; ++i) PPC_STORE_U8(kTextureSet + i, 0x40 + i);
  PPC_STORE_U32(kSceneWord, kScene);
}

// r4 = key record; answers the shader record (its word at +4: the object).
void Lookup(PPCContext& ctx, uint32_t record) { ctx.r3.u64 = ctx.r4.u32 != 0 ? record : 0; }

}  // namespace

PPC_FUNC_IMPL(__imp__sub_820F5A80) {
  (void)base;
  Lookup(ctx, title_shaders::kVertexShaderRecord);
}
PPC_FUNC_IMPL(__imp__sub_820F5B68) {
  (void)base;
  Lookup(ctx, title_shaders::kPixelShaderRecord);
}
// The material routines set the device's state from the material; the
// stand-in's start screen draws with its own state, so they change nothing.
PPC_FUNC_IMPL(__imp__sub_821039A0) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(__imp__sub_82105648) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(__imp__sub_82107498) { (void)ctx; (void)base; }
// r3 = material; answers its record.
PPC_FUNC_IMPL(sub_820FFD30) {
  (void)base;
  ctx.r3.u64 = ctx.r3.u32 == kMaterial ? kMaterialRecord : 0;
}

void StartScreenMaterial(PPCContext& ctx, uint8_t* base) {
  static bool made = false;
  if (!made) {
    MakeMaterial(base);
    made = true;
  }
  ctx.r3.u64 = 0;
  ctx.r4.u64 = kVertexKey;
  ctx.lr = kVertexLookupReturn;
  sub_820F5A80(ctx, base);
  ctx.r4.u64 = kPixelKey;
  ctx.lr = kPixelLookupReturn;
  sub_820F5B68(ctx, base);
  ctx.r3.u64 = PPC_LOAD_U32(scene_data::kDeviceWord);
  ctx.lr = kMaterialReturn;
  sub_82105648(ctx, base);
}

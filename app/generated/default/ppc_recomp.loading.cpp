// Translated routines of the title's loading (stand-in output of the
// recompiler): the map step, which changes the map between a loading begin and
// end (their translated bodies have nothing to do in the stand-in,
// ppc_recomp.device.cpp), and the resource load, which reads one resource of
// the title's archive by its key.
//
// QUENMARK_STANDIN_SCENE=loading changes the map partway through the run, as
// the game does between two areas: at map step 10 the loading begins and the
// new map's resources are loaded (the "no resource" keys 0 and 0xFFFFFFFF, the
// map's world 0x2531056D, its sound bank 0x00A1B2C3), at map step 20 the
// loading ends, and at map step 25, outside any loading, the title asks for
// world 0x190DF814, which its archive does not hold. Without the scene the map
// step has nothing to do.
#include <cstdlib>
#include <string_view>

#include "ppc_recomp_shared.h"

namespace {

// Data-section layout of the loading, apart from the rest of the title's data.
constexpr uint32_t kLoadingData = PPC_DATA_BASE + 0x48000;
constexpr uint32_t kMapSteps = kLoadingData + 0x00;       // map steps taken
constexpr uint32_t kResourcesRead = kLoadingData + 0x04;  // resources read from the archive
constexpr uint32_t kLastRead = kLoadingData + 0x08;       // key of the last resource read
constexpr uint32_t kReadInterval = kLoadingData + 0x10;   // 8 bytes: the read's wait

constexpr uint32_t kLoadingBeginStep = 10;
constexpr uint32_t kLoadingEndStep = 20;
constexpr uint32_t kLateLoadStep = 25;

constexpr uint32_t kNoResource = 0;
constexpr uint32_t kNoResourceEither = 0xFFFFFFFFu;
constexpr uint32_t kMapWorld = 0x2531056Du;
constexpr uint32_t kMapSoundBank = 0x00A1B2C3u;
constexpr uint32_t kMissingWorld = 0x190DF814u;

// The resources the title's archive holds; reading one takes as long as the
// disc read it stands for.
constexpr uint32_t kArchive[] = {kMapWorld, kMapSoundBank};
constexpr int64_t kReadMs = 40;

bool LoadingScene() {
  static const bool scene = [] {
    const char* chosen = std::getenv("QUENMARK_STANDIN_SCENE");
    return chosen != nullptr && std::string_view(chosen) == "loading";
  }();
  return scene;
}

void Call(PPCContext& ctx, uint8_t* base, PPCFunc* routine, uint32_t lr) {
  ctx.lr = lr;
  routine(ctx, base);
}

void LoadResource(PPCContext& ctx, uint8_t* base, uint32_t key, uint32_t lr) {
  ctx.r3.u64 = key;
  Call(ctx, base, sub_8264B3B0, lr);
}

}  // namespace

// The map step (r3 = the map record): the scene's change of map.
PPC_FUNC_IMPL(__imp__sub_82677D20) {
  if (!LoadingScene()) return;
  const uint64_t return_address = ctx.lr;
  const uint32_t step = PPC_LOAD_U32(kMapSteps);
  PPC_STORE_U32(kMapSteps, step + 1);
  if (step == kLoadingBeginStep) {
    Call(ctx, base, sub_82685460, 0x82677D40);
    LoadResource(ctx, base, kNoResource, 0x82677D58);
    LoadResource(ctx, base, kMapWorld, 0x82677D58);
    LoadResource(ctx, base, kMapSoundBank, 0x82677D58);
    LoadResource(ctx, base, kNoResourceEither, 0x82677D58);
  } else if (step == kLoadingEndStep) {
    Call(ctx, base, sub_82684C48, 0x82677D70);
  } else if (step == kLateLoadStep) {
    LoadResource(ctx, base, kMissingWorld, 0x82677D88);
  }
  ctx.lr = return_address;
}

// The resource load (r3 = the resource key): reads the resource from the
// archive, waiting as long as the read takes; r3 = 1 when the archive holds
// it, 0 when it does not.
PPC_FUNC_IMPL(__imp__sub_8264B3B0) {
  const uint32_t key = ctx.r3.u32;
  bool held = false;
  for (const uint32_t entry : kArchive) held = held || entry == key;
  if (!held) {
    ctx.r3.u64 = 0;
    return;
  }
  const uint64_t return_address = ctx.lr;
  // KeDelayExecutionThread(UserMode, FALSE, &interval): relative, in 100 ns units
  PPC_STORE_U64(kReadInterval, static_cast<uint64_t>(-kReadMs * 10'000));
  ctx.r3.u64 = 1;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = kReadInterval;
  Call(ctx, base, __imp__KeDelayExecutionThread, 0x8264B3E0);
  PPC_STORE_U32(kResourcesRead, PPC_LOAD_U32(kResourcesRead) + 1);
  PPC_STORE_U32(kLastRead, key);
  ctx.r3.u64 = 1;
  ctx.lr = return_address;
}

// Translated routines of the title's heap (stand-in output of the
// recompiler): its free, its two allocation routines and an object release.
// The stand-in's heap holds one block of 12 KiB at the end of the physical
// arena; its header word (size | 1, big-endian) sits 4 bytes before it.
#include "ppc_recomp_shared.h"
#include "scene_data.h"

namespace {

constexpr uint32_t kHeapBlock = scene_data::kPhysicalArena + scene_data::kPhysicalArenaSize - 0x8000;
constexpr uint32_t kHeapBlockSize = 12 * 1024;

// r3 = bytes wanted; returns the block in r3, 0 when it does not fit.
void Allocate(PPCContext& ctx, uint8_t* base) {
  if (ctx.r3.u32 == 0 || ctx.r3.u32 > kHeapBlockSize - 8) {
    ctx.r3.u64 = 0;
    return;
  }
  PPC_STORE_U32(kHeapBlock - 4, kHeapBlockSize | 1);
  ctx.r3.u64 = kHeapBlock;
}

}  // namespace

// Free: r3 = heap, r4 = block. The block's header stays as it was.
PPC_FUNC_IMPL(__imp__sub_82188C88) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(__imp__sub_82189628) { Allocate(ctx, base); }
PPC_FUNC_IMPL(__imp__sub_82189A98) { Allocate(ctx, base); }
// Release: r3 = object; the stand-in has no object of its own to release.
PPC_FUNC_IMPL(__imp__sub_82583C28) { (void)ctx; (void)base; }

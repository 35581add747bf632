// Translated routines of the title's heap (stand-in output of the
// recompiler): its free, its two allocation routines and an object release.
// The stand-in's heap holds two blocks at the end of the physical arena, one
// of 12 KiB for the first allocation routine and one of 4 KiB for the second;
// a block's header word (size | 1, big-endian) sits 4 bytes before it.
#include "ppc_recomp_shared.h"
#include "scene_data.h"

namespace {

constexpr uint32_t kLargeBlock = scene_data::kPhysicalArena + scene_data::kPhysicalArenaSize - 0x8000;
constexpr uint32_t kSmallBlock = kLargeBlock + 0x4000;

// r3 = bytes wanted; returns the block in r3, 0 when it does not fit.
void Allocate(PPCContext& ctx, uint8_t* base, uint32_t block, uint32_t size) {
  if (ctx.r3.u32 == 0 || ctx.r3.u32 > size - 8) {
    ctx.r3.u64 = 0;
    return;
  }
  PPC_STORE_U32(block - 4, size | 1);
  ctx.r3.u64 = block;
}

}  // namespace

// Free: r3 = heap, r4 = block. The block's header stays as it was.
PPC_FUNC_IMPL(__imp__sub_82188C88) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(__imp__sub_82189628) { Allocate(ctx, base, kLargeBlock, 12 * 1024); }
PPC_FUNC_IMPL(__imp__sub_82189A98) { Allocate(ctx, base, kSmallBlock, 4 * 1024); }
// Release: r3 = object; the stand-in has no object of its own to release.
PPC_FUNC_IMPL(__imp__sub_82583C28) { (void)ctx; (void)base; }

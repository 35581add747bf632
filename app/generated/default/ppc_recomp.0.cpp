// Translated functions of the executable (stand-in output of the recompiler).
#include <vantor/function_dispatcher.h>

#include "ppc_recomp_shared.h"

// Entry point: writes the title's greeting into its data section, asks the
// kernel for the time-base frequency through the import thunk at 0x82011000,
// checksums the greeting through an indirect call and returns 0.
PPC_FUNC_IMPL(sub_82010000) {
  // mflr r12 / stw r12,-8(r1) / stwu r1,-96(r1)
  ctx.r12.u64 = ctx.lr;
  PPC_STORE_U32(ctx.r1.u32 - 8, ctx.r12.u32);
  PPC_STORE_U32(ctx.r1.u32 - 96, ctx.r1.u32);
  ctx.r1.u64 = ctx.r1.u32 - 96;
  // lis r3,-32248 / bl 0x82010100
  ctx.r3.u64 = PPC_DATA_BASE;
  ctx.lr = 0x8201000C;
  sub_82010100(ctx, base);
  // bl 0x82011000 (import thunk: KeQueryPerformanceFrequency)
  ctx.lr = 0x82010010;
  __imp__KeQueryPerformanceFrequency(ctx, base);
  // std r3,32(r31)
  PPC_STORE_U64(PPC_DATA_BASE + 0x20, ctx.r3.u64);
  // li r4,16 / lis r3 / mtctr r11 / bctrl (the checksum routine, reached through a pointer)
  ctx.r3.u64 = PPC_DATA_BASE;
  ctx.r4.u64 = 16;
  ctx.r11.u64 = 0x82010200;
  ctx.ctr.u64 = ctx.r11.u64;
  ctx.lr = 0x82010024;
  vantor::runtime::CallIndirect(ppc_image_info, ctx, base, ctx.ctr.u32);
  // stw r3,40(r31)
  PPC_STORE_U32(PPC_DATA_BASE + 0x28, ctx.r3.u32);
  // li r3,0 / addi r1,r1,96 / lwz r12,-8(r1) / mtlr r12 / blr
  ctx.r3.u64 = 0;
  ctx.r1.u64 = ctx.r1.u32 + 96;
  ctx.r12.u64 = PPC_LOAD_U32(ctx.r1.u32 - 8);
  ctx.lr = ctx.r12.u64;
}

// Stores the 16-byte greeting "CORVANTH VALDRUN" at r3.
PPC_FUNC_IMPL(sub_82010100) {
  static const uint32_t kWords[4] = {0x434F5256, 0x414E5448, 0x2056414C, 0x4452554E};
  for (uint32_t i = 0; i < 4; ++i) {
    PPC_STORE_U32(ctx.r3.u32 + i * 4, kWords[i]);
  }
}

// r3 = additive checksum of r4 bytes at r3, rotated left by one per byte.
PPC_FUNC_IMPL(sub_82010200) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < ctx.r4.u32; ++i) {
    sum = ((sum << 1) | (sum >> 31)) + base[ctx.r3.u32 + i];
  }
  ctx.r3.u64 = sum;
}

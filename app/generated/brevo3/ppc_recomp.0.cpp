// Translated functions of the module "brevo@3.dll" (stand-in output of the recompiler).
#include <vantor/function_dispatcher.h>

#include "ppc_recomp_shared.h"

// Module entry point (process attach and detach): r3 = 1.
PPC_FUNC_IMPL(sub_88040000) {
  (void)base;
  ctx.r3.u64 = 1;
}

// Runs a script callback: calls the routine whose guest address is in r4 with
// the argument in r3, through the indirect-call table; returns its r3.
PPC_FUNC_IMPL(sub_88040100) {
  // mflr r12 / stw r12,-8(r1) / stwu r1,-96(r1)
  ctx.r12.u64 = ctx.lr;
  PPC_STORE_U32(ctx.r1.u32 - 8, ctx.r12.u32);
  PPC_STORE_U32(ctx.r1.u32 - 96, ctx.r1.u32);
  ctx.r1.u64 = ctx.r1.u32 - 96;
  // mtctr r4 / bctrl
  ctx.ctr.u64 = ctx.r4.u64;
  ctx.lr = 0x88040118;
  vantor::runtime::CallIndirect(ppc_image_info, ctx, base, ctx.ctr.u32);
  // addi r1,r1,96 / lwz r12,-8(r1) / mtlr r12 / blr
  ctx.r1.u64 = ctx.r1.u32 + 96;
  ctx.r12.u64 = PPC_LOAD_U32(ctx.r1.u32 - 8);
  ctx.lr = ctx.r12.u64;
}

// A script routine: r3 = r3 * 3 + the module's number.
PPC_FUNC_IMPL(sub_88040200) {
  (void)base;
  ctx.r3.u64 = static_cast<uint64_t>(ctx.r3.u32) * 3 + PPC_MODULE_NUMBER;
}

// The exploration camera's update (hooked): hands the offset vector at r6 to
// the camera state at r3 (words +64 and +68).
PPC_FUNC_IMPL(__imp__sub_88235D10) {
  PPC_STORE_U32(ctx.r3.u32 + 64, PPC_LOAD_U32(ctx.r6.u32));
  PPC_STORE_U32(ctx.r3.u32 + 68, PPC_LOAD_U32(ctx.r6.u32 + 4));
}

// The camera step: copies the camera's offset (words +72 and +76 of the state
// at r3) into a pair in its stack frame and updates the camera with it.
PPC_FUNC_IMPL(sub_8823C470) {
  // mflr r12 / stw r12,-8(r1) / stwu r1,-128(r1)
  ctx.r12.u64 = ctx.lr;
  PPC_STORE_U32(ctx.r1.u32 - 8, ctx.r12.u32);
  PPC_STORE_U32(ctx.r1.u32 - 128, ctx.r1.u32);
  ctx.r1.u64 = ctx.r1.u32 - 128;
  // lwz r11,72(r3) / stw r11,80(r1) / lwz r11,76(r3) / stw r11,84(r1) / addi r6,r1,80
  ctx.r11.u64 = PPC_LOAD_U32(ctx.r3.u32 + 72);
  PPC_STORE_U32(ctx.r1.u32 + 80, ctx.r11.u32);
  ctx.r11.u64 = PPC_LOAD_U32(ctx.r3.u32 + 76);
  PPC_STORE_U32(ctx.r1.u32 + 84, ctx.r11.u32);
  ctx.r6.u64 = ctx.r1.u32 + 80;
  // bl 0x88235D10
  ctx.lr = 0x8823C498;
  sub_88235D10(ctx, base);
  // addi r1,r1,128 / lwz r12,-8(r1) / mtlr r12 / blr
  ctx.r1.u64 = ctx.r1.u32 + 128;
  ctx.r12.u64 = PPC_LOAD_U32(ctx.r1.u32 - 8);
  ctx.lr = ctx.r12.u64;
}

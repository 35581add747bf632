// Translated functions of the executable (stand-in output of the recompiler).
#include <vantor/function_dispatcher.h>

#include "ppc_recomp_shared.h"

// Entry point: writes the title's greeting into its data section, asks the
// kernel for the time-base frequency through the import thunk at 0x82011000,
// checksums the greeting through an indirect call, starts a worker thread and
// waits for it, creates its Direct3D device and its two shaders, makes its
// scene's resources, looks up its own export, loads brevo@2.dll and calls into
// it, loads its downloadable content's module, sets up its view, loads its first world, keeps brevo@2.dll loaded for its
// camera, runs its main loop (one scene and one camera step per frame) and
// returns 0.
PPC_FUNC_IMPL(sub_82010000) {
  // mflr r12 / stw r12,-8(r1) / stwu r1,-160(r1)
  ctx.r12.u64 = ctx.lr;
  PPC_STORE_U32(ctx.r1.u32 - 8, ctx.r12.u32);
  PPC_STORE_U32(ctx.r1.u32 - 160, ctx.r1.u32);
  ctx.r1.u64 = ctx.r1.u32 - 160;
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

  // ExCreateThread(&handle, 0, &thread_id, 0, worker, context, 0)
  ctx.r3.u64 = PPC_DATA_BASE + 0x30;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = PPC_DATA_BASE + 0x34;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = 0x82010300;
  ctx.r8.u64 = PPC_DATA_BASE + 0x40;
  ctx.r9.u64 = 0;
  ctx.lr = 0x82010048;
  __imp__ExCreateThread(ctx, base);
  PPC_STORE_U32(PPC_DATA_BASE + 0x38, ctx.r3.u32);
  // NtWaitForSingleObjectEx(handle, UserMode, FALSE, NULL) / NtClose(handle)
  ctx.r3.u64 = PPC_LOAD_U32(PPC_DATA_BASE + 0x30);
  ctx.r4.u64 = 1;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = 0;
  ctx.lr = 0x82010060;
  __imp__NtWaitForSingleObjectEx(ctx, base);
  PPC_STORE_U32(PPC_DATA_BASE + 0x3C, ctx.r3.u32);
  ctx.r3.u64 = PPC_LOAD_U32(PPC_DATA_BASE + 0x30);
  ctx.lr = 0x8201006C;
  __imp__NtClose(ctx, base);

  // bl 0x82010700: create the Direct3D device through its wrapper
  ctx.lr = 0x8201007C;
  sub_82010700(ctx, base);
  PPC_STORE_U32(PPC_DATA_BASE + 0x50, ctx.r3.u32);
  // bl 0x82010900: create the title's shaders
  ctx.lr = 0x82010080;
  sub_82010900(ctx, base);
  // bl 0x82010A00: the scene's textures and vertex data
  ctx.lr = 0x82010084;
  sub_82010A00(ctx, base);
  // bl 0x82010500: the display and module queries
  ctx.lr = 0x8201008C;
  sub_82010500(ctx, base);
  // bl 0x82010600: load brevo@2.dll and call into it
  ctx.lr = 0x82010090;
  sub_82010600(ctx, base);
  // bl 0x82010680: load the downloadable content's module
  ctx.lr = 0x82010090;
  sub_82010680(ctx, base);
  // bl 0x82010800: the boot step the title patches and mods act on
  ctx.lr = 0x82010094;
  sub_82010800(ctx, base);
  // bl 0x826ACF00: set up the title's view
  ctx.lr = 0x82010098;
  sub_826ACF00(ctx, base);
  // bl 0x82665F18: load the first world and update its objects
  ctx.lr = 0x8201009C;
  sub_82665F18(ctx, base);
  // bl 0x82010E00: keep brevo@2.dll loaded for the script's camera
  ctx.lr = 0x820100A0;
  sub_82010E00(ctx, base);
  // bl 0x82684920: the main loop, one iteration per frame
  ctx.lr = 0x820100A4;
  sub_82684920(ctx, base);
  // bl 0x82010E80: brevo@2.dll released after the loop
  ctx.lr = 0x820100A8;
  sub_82010E80(ctx, base);

  // li r3,0 / addi r1,r1,160 / lwz r12,-8(r1) / mtlr r12 / blr
  ctx.r3.u64 = 0;
  ctx.r1.u64 = ctx.r1.u32 + 160;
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

// The worker thread: marks its context word and returns 0.
PPC_FUNC_IMPL(sub_82010300) {
  PPC_STORE_U32(ctx.r3.u32, 0x600DF00D);
  ctx.r3.u64 = 0;
}

// The graphics interrupt callback the title registers (never raised here).
PPC_FUNC_IMPL(sub_82010400) {
  (void)base;
  ctx.r3.u64 = 0;
}

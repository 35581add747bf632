// Translated start-up routine of the executable that asks the kernel about the
// display and its own module (stand-in output of the recompiler).
#include "ppc_recomp_shared.h"

// Queries the video mode (record at data + 0x400), the video flags (+0x430),
// the display information (+0x440), its own module handle (+0x4A0, status
// +0x4A4) and the address of its export 1 (+0x4A8, status +0x4AC), each through
// its import thunk.
PPC_FUNC_IMPL(sub_82010500) {
  const uint64_t return_address = ctx.lr;
  ctx.r3.u64 = PPC_DATA_BASE + 0x400;
  ctx.lr = 0x82010508;
  __imp__VdQueryVideoMode(ctx, base);
  ctx.lr = 0x8201050C;
  __imp__VdQueryVideoFlags(ctx, base);
  PPC_STORE_U32(PPC_DATA_BASE + 0x430, ctx.r3.u32);
  ctx.r3.u64 = PPC_DATA_BASE + 0x440;
  ctx.lr = 0x82010518;
  __imp__VdGetCurrentDisplayInformation(ctx, base);
  // XexGetModuleHandle(NULL, &handle)
  ctx.r3.u64 = 0;
  ctx.r4.u64 = PPC_DATA_BASE + 0x4A0;
  ctx.lr = 0x82010524;
  __imp__XexGetModuleHandle(ctx, base);
  PPC_STORE_U32(PPC_DATA_BASE + 0x4A4, ctx.r3.u32);
  // XexGetProcedureAddress(handle, 1, &address)
  ctx.r3.u64 = PPC_LOAD_U32(PPC_DATA_BASE + 0x4A0);
  ctx.r4.u64 = 1;
  ctx.r5.u64 = PPC_DATA_BASE + 0x4A8;
  ctx.lr = 0x82010538;
  __imp__XexGetProcedureAddress(ctx, base);
  PPC_STORE_U32(PPC_DATA_BASE + 0x4AC, ctx.r3.u32);
  ctx.lr = return_address;
}

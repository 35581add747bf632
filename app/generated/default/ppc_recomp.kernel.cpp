// Translated start-up routine of the executable that asks the kernel about the
// display and its own module (stand-in output of the recompiler).
#include <cstdlib>
#include <string_view>

#include <vantor/clock.h>

#include "ppc_recomp_shared.h"

// Queries its own module handle (+0x4A0, status +0x4A4) and the address of
// its export 1 (+0x4A8, status +0x4AC), each through its import thunk. The
// display queries belong to the swap, which the title reaches later.
PPC_FUNC_IMPL(sub_82010500) {
  const uint64_t return_address = ctx.lr;
  const char* mutation = std::getenv("QUENMARK_STANDIN_MUTATE");
  const std::string_view row = mutation != nullptr ? mutation : "";
  if (row == "query-video-mode") {
    ctx.r3.u64 = PPC_DATA_BASE + 0x400;
    ctx.lr = 0x82010508;
    __imp__VdQueryVideoMode(ctx, base);
  }
  // XexGetModuleHandle(NULL, &handle)
  ctx.r3.u64 = 0;
  ctx.r4.u64 = PPC_DATA_BASE + 0x4A0;
  ctx.lr = 0x82010524;
  __imp__XexGetModuleHandle(ctx, base);
  PPC_STORE_U32(PPC_DATA_BASE + 0x4A4, ctx.r3.u32);
  // XexGetProcedureAddress(NULL, 1, &address): export 1 of the executable
  ctx.r3.u64 = row == "lookup-unmapped-handle" ? 0x7E000000u : 0;
  ctx.r4.u64 = row == "lookup-ordinal-0" ? 0 : row == "lookup-ordinal-65536" ? 65536 : 1;
  ctx.r5.u64 = row == "lookup-null-result" ? 0 : PPC_DATA_BASE + 0x4A8;
  ctx.lr = 0x82010538;
  __imp__XexGetProcedureAddress(ctx, base);
  PPC_STORE_U32(PPC_DATA_BASE + 0x4AC, ctx.r3.u32);
  ctx.lr = return_address;
}

// The title's time-base read: the 64-bit time base, big-endian, at r3; 1 in r3.
PPC_FUNC_IMPL(__imp__sub_8217DDD0) {
  const uint64_t ticks = vantor::Clock::QueryGuestTickCount();
  PPC_STORE_U32(ctx.r3.u32, static_cast<uint32_t>(ticks >> 32));
  PPC_STORE_U32(ctx.r3.u32 + 4, static_cast<uint32_t>(ticks));
  ctx.r3.u64 = 1;
}

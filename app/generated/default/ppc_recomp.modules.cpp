// Translated routine of the executable that loads an AI-script module and calls
// into it through a pointer (stand-in output of the recompiler).
#include <memory>
#include <string_view>

#include <vantor/function_dispatcher.h>
#include <vantor/logging.h>

#include "ppc_recomp_shared.h"

namespace {

constexpr std::string_view kModulePath = "game:\\brevo@2.dll";
// The module's script routine and what it answers for the argument below.
constexpr uint32_t kScriptRoutine = 0x88040200u;
constexpr uint32_t kArgument = 7;
constexpr uint32_t kExpected = kArgument * 3 + 2;

// The program's log, when logging is set up.
std::shared_ptr<spdlog::logger> TitleLog() { return vantor::GetLogger(); }

}  // namespace

// XexLoadImage("game:\brevo@2.dll", 0, 0, &handle) (name at data + 0x4C0,
// handle at +0x4E0, status at +0x4E4); on success calls the module's script
// routine with 7 through a pointer (its answer at +0x4E8), then
// XexUnloadImage(handle) (status at +0x4EC). r3 = 0 when the answer is right.
PPC_FUNC_IMPL(sub_82010600) {
  const uint64_t return_address = ctx.lr;
  for (size_t i = 0; i < kModulePath.size(); ++i) {
    PPC_STORE_U8(PPC_DATA_BASE + 0x4C0 + i, kModulePath[i]);
  }
  PPC_STORE_U8(PPC_DATA_BASE + 0x4C0 + kModulePath.size(), 0);
  ctx.r3.u64 = PPC_DATA_BASE + 0x4C0;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = PPC_DATA_BASE + 0x4E0;
  ctx.lr = 0x82010618;
  __imp__XexLoadImage(ctx, base);
  const uint32_t load_status = ctx.r3.u32;
  PPC_STORE_U32(PPC_DATA_BASE + 0x4E4, load_status);
  if (load_status & 0x80000000u) {
    if (auto log = TitleLog()) log->error("Title: loading '{}' failed: {:08X}", kModulePath, load_status);
    ctx.r3.u64 = 1;
    ctx.lr = return_address;
    return;
  }

  // li r3,7 / lis r11 / ori r11 / mtctr r11 / bctrl
  ctx.r3.u64 = kArgument;
  ctx.r11.u64 = kScriptRoutine;
  ctx.ctr.u64 = ctx.r11.u64;
  ctx.lr = 0x82010638;
  vantor::runtime::CallIndirect(ppc_image_info, ctx, base, ctx.ctr.u32);
  const uint32_t answer = ctx.r3.u32;
  PPC_STORE_U32(PPC_DATA_BASE + 0x4E8, answer);
  if (auto log = TitleLog(); log && answer == kExpected) {
    log->info("Title: brevo@2.dll's script routine at {:08X} answered {} for {}", kScriptRoutine, answer, kArgument);
  } else if (log) {
    log->error("Title: brevo@2.dll's script routine at {:08X} answered {} for {}, expected {}", kScriptRoutine,
               answer, kArgument, kExpected);
  }

  ctx.r3.u64 = PPC_LOAD_U32(PPC_DATA_BASE + 0x4E0);
  ctx.lr = 0x82010648;
  __imp__XexUnloadImage(ctx, base);
  PPC_STORE_U32(PPC_DATA_BASE + 0x4EC, ctx.r3.u32);
  ctx.r3.u64 = answer == kExpected ? 0 : 1;
  ctx.lr = return_address;
}

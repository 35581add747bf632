// Translated routine of the executable that loads the script module its
// downloadable content brings (stand-in output of the recompiler). The title
// reaches the content tree through the runtime's "content:" device, laid out as
// <profile>\<title id>\<content type>\<package>\.
#include <cstdlib>
#include <memory>
#include <string_view>

#include <vantor/logging.h>

#include "ppc_recomp_shared.h"

namespace {

// QUENMARK_STANDIN_SCENE=dlc-module: the title's marketplace package
// "valdrune_extra" carries the module "extra.xex".
constexpr std::string_view kModulePath = "content:\\0000000000000000\\4A3C91B2\\00000002\\valdrune_extra\\extra.xex";
constexpr uint32_t kPathData = PPC_DATA_BASE + 0x6A0;
constexpr uint32_t kHandleWord = PPC_DATA_BASE + 0x720;
constexpr uint32_t kStatusWord = PPC_DATA_BASE + 0x724;
static_assert(kModulePath.size() < kHandleWord - kPathData);

bool DlcModuleScene() {
  const char* scene = std::getenv("QUENMARK_STANDIN_SCENE");
  return scene != nullptr && std::string_view(scene) == "dlc-module";
}

}  // namespace

// XexLoadImage(path, 0, 0, &handle) of the package's module (status at
// +0x724); a module that loads is released again with XexUnloadImage. The
// title goes on without it either way.
PPC_FUNC_IMPL(sub_82010680) {
  const uint64_t return_address = ctx.lr;
  if (!DlcModuleScene()) {
    ctx.lr = return_address;
    return;
  }
  for (size_t i = 0; i < kModulePath.size(); ++i) PPC_STORE_U8(kPathData + i, kModulePath[i]);
  PPC_STORE_U8(kPathData + kModulePath.size(), 0);
  ctx.r3.u64 = kPathData;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = kHandleWord;
  ctx.lr = 0x82010698;
  __imp__XexLoadImage(ctx, base);
  const uint32_t status = ctx.r3.u32;
  PPC_STORE_U32(kStatusWord, status);
  if (auto log = vantor::GetLogger()) {
    if (status & 0x80000000u) {
      log->warn("Title: the downloadable content's module was not loaded: {:08X}", status);
    } else {
      log->info("Title: the downloadable content's module is loaded");
    }
  }
  if (!(status & 0x80000000u)) {
    ctx.r3.u64 = PPC_LOAD_U32(kHandleWord);
    ctx.lr = 0x820106B0;
    __imp__XexUnloadImage(ctx, base);
  }
  ctx.lr = return_address;
}

// A module library as the runtime loads them: an image record and a
// registration export that binds every function of its table.
#include "vantor/function_dispatcher.h"
#include "vantor/image_info.h"

namespace {

void First(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 101; }
void Second(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 102; }
void Third(PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 103; }

const PPCFuncMapping kFunctions[] = {
    {0x88001000u, First},
    {0x88001010u, Second},
    {0x88001020u, Third},
    {0, nullptr},
};

const vantor::PPCImageInfo kImage = {0x88001000u, 0x1000u, 0x88000000u, 0x10000u, kFunctions, 0, {}, nullptr, {}};

}  // namespace

extern "C" __attribute__((visibility("default"))) const vantor::PPCImageInfo* VantorModule_GetImageInfo() {
  return &kImage;
}

extern "C" __attribute__((visibility("default"))) void VantorModule_Register(
    vantor::runtime::FunctionRegistrar* registrar) {
  for (const PPCFuncMapping* entry = kFunctions; entry->host; ++entry) {
    registrar->RegisterFunction(entry->guest, entry->host);
  }
}

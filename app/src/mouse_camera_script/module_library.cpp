// The two exports of an AI-script module library and its mouse-camera hook.
// Compiled once into each library, against that library's generated code: its
// image record, its function table and the address the hook is bound at.
#include <vantor/function_dispatcher.h>
#include <vantor/image_info.h>

#include "mouse_camera_script/mouse_camera_script.h"
#include "ppc_recomp_shared.h"

// The hook, entered in the function table at the address of the translated
// camera routine it wraps; that routine is reached only through it.
PPC_FUNC_IMPL(PPC_MOUSE_CAMERA_HOOK) {
  quenmark::mouse_camera_script::TurnCamera(ctx, base, PPC_MOUSE_CAMERA_WRAPPED);
}

#define QUENMARK_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

// The module's constant image record; the same pointer on every call.
QUENMARK_MODULE_EXPORT const vantor::PPCImageInfo* VantorModule_GetImageInfo() { return &ppc_image_info; }

// Binds every function of the table, in table order, one registrar call each.
QUENMARK_MODULE_EXPORT void VantorModule_Register(vantor::runtime::FunctionRegistrar* registrar) {
  for (const PPCFuncMapping* entry = ppc_image_info.func_mappings; entry->guest || entry->host; ++entry) {
    registrar->RegisterFunction(entry->guest, entry->host);
  }
}

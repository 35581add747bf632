// Declarations shared by every translated unit of the module "brevo.dll".
#pragma once

#include <vantor/byte_order.h>
#include <vantor/image_info.h>
#include <vantor/kernel/exports.h>
#include <vantor/ppc_context.h>

#include "ppc_config.h"

// The module's image record (ppc_image_info.cpp) and function table.
extern const vantor::PPCImageInfo ppc_image_info;
extern const PPCFuncMapping PPCFuncMappings[];

PPC_EXTERN_FUNC(sub_88040000);
PPC_EXTERN_FUNC(sub_88040100);
PPC_EXTERN_FUNC(sub_88040200);
PPC_EXTERN_FUNC(sub_88228F58);

// The camera routine at 0x882227F8 is hooked: the table binds the hand-written
// sub_882227F8, which calls the translated routine under its __imp__ name.
PPC_EXTERN_FUNC(sub_882227F8);
PPC_EXTERN_FUNC(__imp__sub_882227F8);
#define PPC_MOUSE_CAMERA_HOOK sub_882227F8
#define PPC_MOUSE_CAMERA_WRAPPED __imp__sub_882227F8

// Guest memory access in the translated code's shape: big-endian, through base.
#define PPC_LOAD_U32(address) vantor::load_and_swap<uint32_t>(base + (address))
#define PPC_STORE_U32(address, value) vantor::store_and_swap<uint32_t>(base + (address), (value))

// Declarations shared by every translated unit of the executable.
#pragma once

#include <vantor/byte_order.h>
#include <vantor/image_info.h>
#include <vantor/kernel/exports.h>
#include <vantor/ppc_context.h>

#include "kernel/kernel_exports.h"

#include "ppc_config.h"

// The module's image record (ppc_image_info.cpp) and function table.
extern const vantor::PPCImageInfo ppc_image_info;
extern const PPCFuncMapping PPCFuncMappings[];
// The image record's module-registration callback (ppc_module_registration.cpp).
void PPCRegisterRecompiledModules(vantor::system::KernelState* kernel_state);

PPC_EXTERN_FUNC(sub_82010000);
PPC_EXTERN_FUNC(sub_82010100);
PPC_EXTERN_FUNC(sub_82010200);
PPC_EXTERN_FUNC(sub_82010300);
PPC_EXTERN_FUNC(sub_82010400);
PPC_EXTERN_FUNC(sub_82010500);
PPC_EXTERN_FUNC(sub_82010600);
// The script's camera: brevo@2.dll kept loaded for the main loop, its camera
// step once per frame, and its release (ppc_recomp.camera.cpp).
PPC_EXTERN_FUNC(sub_82010E00);
PPC_EXTERN_FUNC(sub_82010E40);
PPC_EXTERN_FUNC(sub_82010E80);
// The downloadable content's module load (ppc_recomp.content.cpp).
PPC_EXTERN_FUNC(sub_82010680);
PPC_EXTERN_FUNC(sub_82010700);
// The title's shader creation after its device (ppc_recomp.shaders.cpp).
PPC_EXTERN_FUNC(sub_82010900);
PPC_EXTERN_FUNC(sub_82140540);
// The scene's resources and frame (ppc_recomp.scene.cpp) and the viewport and
// scissor setters the tiling hooks call (ppc_recomp.viewport.cpp).
PPC_EXTERN_FUNC(sub_82010A00);
PPC_EXTERN_FUNC(sub_82010B00);
// The scene's quad (ppc_recomp.draw.cpp).
PPC_EXTERN_FUNC(sub_82010C00);
PPC_EXTERN_FUNC(sub_82128550);
PPC_EXTERN_FUNC(sub_8212AB00);
PPC_EXTERN_FUNC(sub_8212AC00);
// The material record routine (ppc_recomp.materials.cpp).
PPC_EXTERN_FUNC(sub_820FFD30);

// The hooked routines: the product's hook (sub_X) and the translated body it
// reaches (__imp__sub_X).
#define QUENMARK_HOOK(address, name) \
  PPC_EXTERN_FUNC(name);             \
  PPC_EXTERN_FUNC(__imp__##name);
#include "hooks.def"
#undef QUENMARK_HOOK

// The title patches' and mods' boot step and the routines they reach
// (ppc_recomp.patches.cpp); their hooked routines are rows of hooks.def.
PPC_EXTERN_FUNC(sub_82010800);
PPC_EXTERN_FUNC(sub_8217F570);
PPC_EXTERN_FUNC(__imp__sub_82687C98);
// The world load and update (ppc_recomp.world.cpp); the object update and the
// world loader are rows of hooks.def.
PPC_EXTERN_FUNC(sub_8264C098);
PPC_EXTERN_FUNC(sub_82665F18);

// The frame loop and the routines the swap calls (ppc_recomp.frame.cpp); the
// frame's steps are rows of hooks.def.
PPC_EXTERN_FUNC(sub_82684920);
PPC_EXTERN_FUNC(sub_82146AE0);
PPC_EXTERN_FUNC(sub_82138698);
PPC_EXTERN_FUNC(sub_82138848);
PPC_EXTERN_FUNC(sub_821441D8);

// The moving scene's effects thread (ppc_recomp.motion.cpp).
PPC_EXTERN_FUNC(sub_82010F00);

// The view set-up and the view block's unhooked calls (ppc_recomp.view.cpp).
PPC_EXTERN_FUNC(sub_826ACF00);
PPC_EXTERN_FUNC(sub_8259E908);
PPC_EXTERN_FUNC(sub_826AC2E8);

// Guest memory access in the translated code's shape: big-endian, through base.
#define PPC_LOAD_U32(address) vantor::load_and_swap<uint32_t>(base + (address))
#define PPC_LOAD_U8(address) (*(base + (address)))
#define PPC_STORE_U8(address, value) (*(base + (address)) = static_cast<uint8_t>(value))
#define PPC_STORE_U32(address, value) vantor::store_and_swap<uint32_t>(base + (address), (value))
#define PPC_STORE_U64(address, value) vantor::store_and_swap<uint64_t>(base + (address), (value))

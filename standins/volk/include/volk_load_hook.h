#pragma once
// A seam of this stand-in, not of volk: a callback that runs after each load
// step, so that a test can replace function pointers (for example to mask what a
// device answers or to record commands). The program installs none.

#include "volk.h"

#ifdef __cplusplus
extern "C" {
#endif

enum VolkLoadStage { VOLK_LOADED_GLOBAL = 0, VOLK_LOADED_INSTANCE = 1, VOLK_LOADED_DEVICE = 2 };
typedef void (*VolkLoadHook)(enum VolkLoadStage stage, void* user);
// Installs the hook (null removes it).
void volkSetLoadHook(VolkLoadHook hook, void* user);

#ifdef __cplusplus
}
#endif

#pragma once
// The title's own routines the state capture calls directly: the vertex fetch
// patch and the fence wait (the translated routine, not its hook). The hooks,
// which see the title's code, hand them in.

#include "vantor/ppc_context.h"

namespace gpu {

struct StateCaptureRoutines {
  PPCFunc* fetch_patch = nullptr;  // guest 0x82140540
  PPCFunc* fence_wait = nullptr;   // guest 0x8212F708
};

const StateCaptureRoutines& CurrentStateCaptureRoutines();
bool SetStateCaptureRoutines(PPCFunc* fetch_patch, PPCFunc* fence_wait);

}  // namespace gpu

/*
 * Keeps one process-wide pair of title routine pointers; a set replaces both together, and both
 * read as null until then.
 */
#include "gpu/diagnostics/state_routines.h"

namespace gpu {
namespace {

StateCaptureRoutines& Routines() {
  static StateCaptureRoutines routines;
  return routines;
}

}  // namespace

const StateCaptureRoutines& CurrentStateCaptureRoutines() { return Routines(); }

bool SetStateCaptureRoutines(PPCFunc* fetch_patch, PPCFunc* fence_wait) {
  Routines() = StateCaptureRoutines{fetch_patch, fence_wait};
  return true;
}

}  // namespace gpu

// Kernel pre- and post-hooks. With the native renderer off (the only mode the
// renderer supports so far) each costs one flag test. The renderer's own
// takeover of engine start, its admission of video exports and its checks of
// procedure lookups belong here once the device owner exists; until then the
// hooks let every export run its own implementation in both modes.
#include "gpu/host/kernel_hooks.h"

#include "gpu/host/native_switch.h"

namespace gpu::host {

bool KernelPreHook(const char* /*name*/, PPCContext& /*ctx*/) {
  if (!NativeOn()) {
    return false;
  }
  return false;
}

void KernelPostHook(const char* /*name*/, PPCContext& /*ctx*/) {
  if (!NativeOn()) {
    return;
  }
}

}  // namespace gpu::host

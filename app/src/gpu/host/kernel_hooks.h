#pragma once
// The native renderer's hooks around every kernel export handler: the
// pre-hook runs first and may complete the call itself (true), the post-hook
// runs after the export's implementation has written its result. While the
// native renderer is off both do nothing and the pre-hook answers false.

#include <vantor/ppc_context.h>

namespace gpu::host {

// name: the handler's name ("__imp__" followed by the export name).
bool KernelPreHook(const char* name, PPCContext& ctx);
void KernelPostHook(const char* name, PPCContext& ctx);

}  // namespace gpu::host

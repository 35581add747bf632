#pragma once
// The title's resource destroy, texture Lock and Unlock: destroying an object
// releases everything the renderer holds for it; locking a resolved texture
// first writes the host render result back into its guest memory; unlocking
// tells the texture code which lines the CPU may have written.

#include <cstdint>
#include <string>

#include "vantor/ppc_context.h"

namespace gpu {

// The single way a registered header loses its host resource.
bool ReleaseRegistered(std::uint32_t header, std::string& detail);

void DestroyHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);
void TextureLockHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);
void UnlockHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);

}  // namespace gpu

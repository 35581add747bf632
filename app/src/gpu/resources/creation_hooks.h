#pragma once
// The title's CreateSurface and CreateTexture: the title's routine builds the
// guest header, then the header is registered; a covered colour or depth
// surface gets its host surface on the engine before the title goes on.

#include <cstdint>
#include <string>

#include "vantor/ppc_context.h"

namespace gpu {

void CreateSurfaceHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);
void CreateTextureHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);

// The "engine" member of a creation record: the engine's report as raw JSON,
// null when the report is empty.
std::string EngineMember(const std::string& report);

}  // namespace gpu

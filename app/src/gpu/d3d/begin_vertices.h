#pragma once
// The title's immediate-mode quads. BeginVertices reserves four vertices in
// the device's command ring and writes packets nobody consumes here, so the
// hook runs the title's routine with the command window on the discard area,
// proves where it left the cursor and the vertex pointer, records the quad as
// the pending inline draw and translates it at once into its build.

#include <cstdint>

#include "vantor/ppc_context.h"

namespace gpu {

// The BeginVertices hook body (r3 device, r4 primitive, r5 count, r6 stride).
void BeginVerticesHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* routine);

// Captures and translates the quad at vertices into the pending build.
void BuildInlineDraw(const PPCContext& entry, std::uint8_t* base, std::uint32_t vertices, const PPCContext& live);

}  // namespace gpu

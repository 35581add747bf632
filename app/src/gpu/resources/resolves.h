#pragma once
// Resolves: a bound surface (its backing while tiling is open) is copied into
// the host texture standing for a guest texture, which the texture code then
// samples and the Lock hook writes back; EndTiling resolves the frame, clears
// and closes the tiling bracket.

#include <cstdint>
#include <string_view>

#include "vantor/ppc_context.h"

namespace gpu {

void ResolveHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);
void EndTilingHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);

void OwnResolve(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, std::uint32_t flags,
                std::uint32_t source_rect, std::uint32_t dest, std::uint32_t dest_point, std::uint32_t clear_colour,
                float depth, std::uint32_t stencil, std::string_view call);

// The sample a resolve copies (-1: the default) and whether the selection is
// refused, from the source index, its sample count and the select field.
struct SampleSelection {
  std::int32_t sample = -1;
  bool refused = false;
  bool recorded = false;
};
SampleSelection SelectSample(std::uint32_t source_index, std::uint32_t samples, std::uint32_t select);

// The texture base key of a fetch base-address word.
std::uint32_t TextureBaseKey(std::uint32_t word);

}  // namespace gpu

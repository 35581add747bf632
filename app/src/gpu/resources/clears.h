#pragma once
// Clears of the bound targets (through their backings while tiling is open):
// the title's ClearF, the first-tile clear of BeginTiling and the clears after
// a resolve all end in one engine request.

#include <array>
#include <cstdint>
#include <string_view>

#include "vantor/ppc_context.h"

namespace gpu {

// Bits of the title's clear word: colour targets 0 to 3, then depth and stencil.
inline constexpr std::uint32_t kClearColourTargets = 0x0F;
inline constexpr std::uint32_t kClearDepth = 0x10;
inline constexpr std::uint32_t kClearStencil = 0x20;

void ClearFHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);

void OwnClear(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, std::uint32_t flags,
              const std::array<std::int32_t, 4>& rect, const std::array<float, 4>& colour, float depth,
              std::uint32_t stencil, std::string_view source);

// The four big-endian floats at a guest address (zeros for 0).
std::array<float, 4> GuestColour(const std::uint8_t* base, std::uint32_t address);

}  // namespace gpu

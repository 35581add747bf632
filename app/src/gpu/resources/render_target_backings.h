#pragma once
// The tiling bracket's backings: between BeginTiling and EndTiling every bound
// surface smaller than the tiled extent stands behind a host surface of the
// whole extent (its header with bit 0 set), so the frame is drawn once. The
// BeginTiling hook also writes the tiling state the title's own routines read
// and clears the first tile.

#include <array>
#include <cstdint>
#include <string_view>

#include "vantor/ppc_context.h"

namespace gpu {

// The title's one tiling call site passes these.
inline constexpr std::uint32_t kTileRectangles = 0x82081798;
inline constexpr std::uint32_t kTileCount = 3;
inline constexpr std::uint32_t kFullViewportRecord = 0x8208B398;
inline constexpr std::uint32_t kFullRectangle = 0x8208B3B0;
// The title's viewport, inner viewport and scissor setters.
inline constexpr std::uint32_t kViewportRoutine = 0x8212AC00;
inline constexpr std::uint32_t kInnerViewportRoutine = 0x82128550;
inline constexpr std::uint32_t kScissorRoutine = 0x8212AB00;

// Bound surface headers in the device record: colour 0 to 3, then depth.
inline constexpr std::uint32_t kBoundColour = 0x3090;
inline constexpr std::uint32_t kBoundDepth = 0x30A0;

void BeginTilingHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);

void BeginBackings(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, std::uint32_t width,
                   std::uint32_t height);
// The backing standing for a bound header, else the header itself.
std::uint32_t BackingOf(std::uint32_t header);
void ClearBackings();

// True when two different bound surfaces share an EDRAM base.
bool FindSharedEdramBase(const std::array<std::uint32_t, 5>& keys, const std::array<std::uint32_t, 5>& bases);
bool BoundEdramBaseShared(std::uint8_t* base, std::uint32_t device);

// Stops with the reason (88) unless the published device owner holds the
// device in r3.
void RequireDevice(const PPCContext& ctx, std::string_view reason);

// One unit of the budget shared by the tiling records and the synchronous
// clears and resolves (16 per process); false once it is spent.
bool TakeTilingRecord();

// Runs the title's routine at a guest address on the hook's own context: the
// context is saved, r1 moves below the caller's frame, r3 = device, r10 = 0,
// `setup` sets the named registers, and the context is put back afterwards.
template <typename Setup>
void CallTitleRoutine(PPCContext& ctx, std::uint8_t* base, std::uint32_t address, std::uint32_t device, Setup setup);
std::uint32_t GuestCallStack(const PPCContext& ctx);
PPCFunc* TitleRoutine(const PPCContext& ctx, std::uint32_t address);

template <typename Setup>
void CallTitleRoutine(PPCContext& ctx, std::uint8_t* base, std::uint32_t address, std::uint32_t device, Setup setup) {
  PPCFunc* routine = TitleRoutine(ctx, address);
  const PPCContext saved = ctx;
  ctx.r1.u64 = GuestCallStack(saved);
  ctx.r3.u64 = device;
  ctx.r10.u64 = 0;
  setup(ctx);
  routine(ctx, base);
  ctx = saved;
}

}  // namespace gpu

#pragma once
// The native paths of the title's device routines after and during creation,
// and the admission of the video kernel exports the title calls directly.
// Each hook function takes the translated routine it replaces, which it calls
// with the same context and base where the routine still runs.

#include <cstdint>
#include <string_view>

#include "vantor/ppc_context.h"

namespace gpu::host {

struct ReviewedValues;

// True admits the export to its implementation (native renderer on).
bool AdmitVideoExport(std::string_view name, PPCContext& ctx);
bool AdmitVideoExport(std::string_view name, PPCContext& ctx, const ReviewedValues& reviewed);
// After each export: the display-gamma record of an admitted gamma query.
void RecordDisplayGamma(std::string_view name, PPCContext& ctx);
// The calling thread's swap-scope flag (set by the swap hook).
bool& SwapScope();

void DeviceCreationHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);
void CallbacksHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);
void EdramHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);
void DirtyHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);
void SetRenderTargetHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);
void SetDepthStencilHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);
void ScissorHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);
void BlockOnFenceHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);

}  // namespace gpu::host

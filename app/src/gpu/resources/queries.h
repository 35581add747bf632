#pragma once
// The title's GPU queries answered from guest state: an occlusion query sees
// 1000 samples per tile, an event query succeeds, a screen-extent query is
// refused (or skipped) and answers zeros; readiness follows the title's fences.

#include <cstdint>
#include <string_view>

#include "vantor/ppc_context.h"

namespace gpu {

// The entry guard of both query hooks (name "B570" or "B7F8").
void CheckQueryEntry(PPCContext& ctx, std::uint8_t* base, std::uint32_t query, std::string_view name);
void QueryIssueHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);
void QueryGetDataHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);

}  // namespace gpu

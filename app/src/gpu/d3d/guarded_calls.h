#pragma once
// Title routines that still run under the native renderer for their effect
// on the device record, with the command packets they write sent into the
// discard area: the inline-cursor guard, Kick, the scene item and its tail
// flush, and the interrupt requests written inside a guarded call (queued for
// the swap, which counts them as dropped; the title's routine is never called
// for them).

#include <cstdint>
#include <string_view>
#include <vector>

#include "vantor/ppc_context.h"

namespace gpu {

inline constexpr std::uint32_t kSceneFlushReturn = 0x82108E24;
inline constexpr std::uint32_t kDeviceInterruptRoutine = 0x82138358;

struct InterruptRequest {
  std::uint32_t routine = 0;
  std::uint32_t argument = 0;
  std::uint32_t kind = 0;
  std::uint32_t lr = 0;
};

struct InlineCounters {
  std::uint64_t unpredicated_commits = 0;
  std::uint64_t kicks = 0;
  std::uint64_t scene_items = 0;
  std::uint64_t scene_flushes = 0;
  std::uint64_t interrupt_accepts = 0;
  std::uint64_t interrupts_queued = 0;
};
InlineCounters CurrentInlineCounters();

// The guest thread of a guarded call or a scene item in progress, 0 when none.
std::uint32_t GuardedThread();
std::uint32_t SceneThread();

// Runs routine with the device's command window opened on the discard area
// and proves it stayed inside; answers the bytes it consumed. Re-entered from
// the guarded thread, runs the routine directly and answers 0.
std::uint32_t GuardInlineCursor(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, PPCFunc* routine,
                                std::string_view name, bool allow_predicated);

// The hook bodies of Kick (r3 device, r4 flag) and of the scene item.
void KickHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);
void SceneItemHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);

// The flush service's answer inside a scene item: r3 = the discard area.
bool ProvideInlineDiscard(PPCContext& ctx, std::uint8_t* base);
// True when the interrupt-request writer may run (the request is recorded).
bool RecordInterruptRequest(PPCContext& ctx);
std::vector<InterruptRequest> TakeInterruptRequests();

}  // namespace gpu

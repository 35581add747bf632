// Guards on the title's own routines, each called with the guest thread's
// context and the routine it wraps, and the hooks that bind them at the
// routines' addresses in the executable's function table.
#pragma once

#include <cstdint>

#include <vantor/ppc_context.h>

namespace quenmark::crash_report {

inline constexpr std::uint32_t kObjectLinkGuardAddress = 0x8266AE68;
inline constexpr std::uint32_t kWorldLoadAddress = 0x8264C358;
inline constexpr std::size_t kObjectChainLimit = 64;
inline constexpr std::uint32_t kReportedCycles = 16;

// The object update: walks the chain from the object in r3 and, when it repeats
// an object or exceeds 64 members, reports the chain and skips the update
// (r3 = 0); otherwise calls `wrapped`. Unreadable guest memory ends the walk.
void GuardObjectLinks(PPCContext& ctx, std::uint8_t* base, PPCFunc* wrapped);
// Logs the world identifier in r4, then calls `wrapped`.
void LogWorldLoad(PPCContext& ctx, std::uint8_t* base, PPCFunc* wrapped);

// The number of cycles reported so far in this process.
std::uint32_t ObjectCycleReports();
// Starts the count again, so that a test sees the first reports logged.
void ResetObjectCycleReportsForTesting();

}  // namespace quenmark::crash_report

// The object update (its translated body recurses through the hook along the
// object chain) and the world load, as the function table binds them; each
// reaches the translated routine it guards as __imp__<name>.
PPC_EXTERN_FUNC(sub_8266AE68);
PPC_EXTERN_FUNC(__imp__sub_8266AE68);
PPC_EXTERN_FUNC(sub_8264C358);
PPC_EXTERN_FUNC(__imp__sub_8264C358);

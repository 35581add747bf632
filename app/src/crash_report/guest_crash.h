// Guest crash capture: for every access violation or illegal instruction the
// faulting guest thread's registers go into the incident channel's
// guest-context slot before the crash goes on to the crash collector.
#pragma once

#include <cstdint>

#include <vantor/ppc_context.h>

namespace vantor::arch {
class Exception;
}

namespace quenmark::crash_report {

// Installs OnGuestException with the runtime's exception facility, once.
void InstallFaultHandler();
// Records the guest context; always false, so the exception goes on.
bool OnGuestException(vantor::arch::Exception* exception, void* data);

// The general registers the translated code publishes: r0 to r13.
inline constexpr int kPublishedRegisters = 14;
std::uint64_t PublishedRegister(const PPCContext& context, int index);

}  // namespace quenmark::crash_report

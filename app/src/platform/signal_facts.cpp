#include "platform/signal_facts.h"

#include <signal.h>
#include <ucontext.h>

#include "platform/process.h"

namespace quenmark::platform {
namespace {

// Page-fault error code bits of the x86-64 processor.
constexpr std::uint64_t kFaultWrite = 0x2;
constexpr std::uint64_t kFaultInstructionFetch = 0x10;

}  // namespace

SignalFacts DescribeSignal(int signal, const void* info, const void* context) {
  SignalFacts facts;
  facts.code = ExitCodeFromStatus(true, signal);
  const auto* ucontext = static_cast<const ucontext_t*>(context);
  if (ucontext) facts.address = static_cast<std::uint64_t>(ucontext->uc_mcontext.gregs[REG_RIP]);
  if (signal != SIGSEGV && signal != SIGBUS) return facts;
  facts.access_violation = true;
  if (const auto* siginfo = static_cast<const siginfo_t*>(info)) {
    facts.fault_address = reinterpret_cast<std::uint64_t>(siginfo->si_addr);
  }
  if (ucontext) {
    const auto error = static_cast<std::uint64_t>(ucontext->uc_mcontext.gregs[REG_ERR]);
    facts.access = (error & kFaultInstructionFetch) ? 8 : (error & kFaultWrite) ? 1 : 0;
  }
  return facts;
}

}  // namespace quenmark::platform

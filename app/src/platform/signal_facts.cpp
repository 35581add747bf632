/*
 * Turns what a signal handler receives into plain values that can be recorded. DescribeSignal
 * fills them in stages: code and instruction pointer for every signal, then either the sender or,
 * for a fault, the access and its address. AccessParameters applies the same split between sent
 * and raised signals to values already extracted.
 */
#include "platform/signal_facts.h"

#include <signal.h>
#include <ucontext.h>

#include "platform/process.h"

namespace quenmark::platform {
namespace {

// Page-fault error code bits of the x86-64 processor.
constexpr std::uint64_t kFaultWrite = 0x2;
constexpr std::uint64_t kFaultInstructionFetch = 0x10;

bool IsFaultSignal(int signal) { return signal == SIGSEGV || signal == SIGBUS; }

}  // namespace

SignalFacts DescribeSignal(int signal, const void* info, const void* context) {
  SignalFacts facts;
  facts.code = ExitCodeFromStatus(true, signal);
  const auto* ucontext = static_cast<const ucontext_t*>(context);
  // Taken before the sender check, so a sent signal also reports where the thread was.
  if (ucontext) facts.address = static_cast<std::uint64_t>(ucontext->uc_mcontext.gregs[REG_RIP]);
  const auto* siginfo = static_cast<const siginfo_t*>(info);
  // si_addr shares its place with the sender's pid: it is an address only for
  // what the kernel raised itself.
  if (siginfo && siginfo->si_code <= 0) {
    facts.sent = true;
    facts.sender_pid = static_cast<std::uint32_t>(siginfo->si_pid);
    return facts;
  }
  if (!IsFaultSignal(signal)) return facts;
  facts.access_violation = true;
  if (siginfo) facts.fault_address = reinterpret_cast<std::uint64_t>(siginfo->si_addr);
  if (ucontext) facts.access = AccessOfErrorCode(static_cast<std::uint64_t>(ucontext->uc_mcontext.gregs[REG_ERR]));
  return facts;
}

std::uint32_t AccessOfErrorCode(std::uint64_t error_code) {
  // The fetch bit is tested first and wins over the write bit: 0x14 gives 8, 0x6 gives 1 and 0x4
  // gives 0.
  return (error_code & kFaultInstructionFetch) ? 8 : (error_code & kFaultWrite) ? 1 : 0;
}

std::vector<std::uint64_t> AccessParameters(int signal, int signal_code, std::uint32_t access,
                                            std::uint64_t fault_address) {
  if (!IsFaultSignal(signal) || signal_code <= 0) return {};
  // The order is fixed, access before address: a write to 0x10 gives {1, 0x10}.
  return {access, fault_address};
}

}  // namespace quenmark::platform

#pragma once
// What a fault signal says, in the terms of the exit codes the supervisor
// records (see ExitCodeFromStatus).

#include <cstdint>

namespace quenmark::platform {

struct SignalFacts {
  std::uint32_t code = 0;           // e.g. 0xC0000005 for SIGSEGV and SIGBUS
  std::uint64_t address = 0;        // the faulting instruction
  std::uint32_t access = 0;         // 0 read, 1 write, 8 execute (access violations)
  std::uint64_t fault_address = 0;  // the address that was accessed (access violations)
  bool access_violation = false;
};

// From a signal handler's number, siginfo_t and ucontext_t (either may be null).
// Reads only its arguments: safe inside a signal handler.
SignalFacts DescribeSignal(int signal, const void* info, const void* context);

}  // namespace quenmark::platform

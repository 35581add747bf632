#pragma once
// What a fault signal says, in the terms of the exit codes the supervisor
// records (see ExitCodeFromStatus).

#include <cstdint>
#include <vector>

namespace quenmark::platform {

struct SignalFacts {
  std::uint32_t code = 0;           // e.g. 0xC0000005 for SIGSEGV and SIGBUS
  std::uint64_t address = 0;        // the faulting instruction
  std::uint32_t access = 0;         // 0 read, 1 write, 8 execute (access violations)
  std::uint64_t fault_address = 0;  // the address that was accessed (access violations)
  bool access_violation = false;    // a SIGSEGV or SIGBUS the processor raised
  // Sent by a process (kill, sigqueue, raise), not raised by the processor:
  // then there is no access and no address, only the sender.
  bool sent = false;
  std::uint32_t sender_pid = 0;
};

// From a signal handler's number, siginfo_t and ucontext_t (either may be null).
// Reads only its arguments: safe inside a signal handler.
SignalFacts DescribeSignal(int signal, const void* info, const void* context);

// The access of a fault from the processor's page-fault error code (the
// signal context's REG_ERR): 0 read, 1 write, 8 execute.
std::uint32_t AccessOfErrorCode(std::uint64_t error_code);

// The parameters of a crash dump's exception record: the access and the
// address for a SIGSEGV or SIGBUS the processor raised (si_code above 0);
// none otherwise, since a sent signal's siginfo holds its sender where a
// fault's holds the address.
std::vector<std::uint64_t> AccessParameters(int signal, int signal_code, std::uint32_t access,
                                            std::uint64_t fault_address);

}  // namespace quenmark::platform

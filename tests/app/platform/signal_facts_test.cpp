// What a SIGSEGV or SIGBUS says, from real signals delivered to this process:
// a fault the processor raised gives its access and address; the same signal
// sent by a process (kill, sigqueue) gives its sender, and no access and no
// address, as its siginfo holds the sender's pid where a fault's holds the
// address.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/signal_facts.h"

namespace {

using quenmark::platform::SignalFacts;

SignalFacts caught;
int caught_code = 0;
sigjmp_buf back;

void Catch(int signal, siginfo_t* info, void* context) {
  caught = quenmark::platform::DescribeSignal(signal, info, context);
  caught_code = info->si_code;
  siglongjmp(back, 1);
}

// The facts of the signal that `deliver` brings about.
template <typename Deliver>
SignalFacts FactsOf(int signal, Deliver deliver) {
  struct sigaction action {}, previous{};
  action.sa_sigaction = Catch;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, &previous);
  caught = {};
  if (sigsetjmp(back, 1) == 0) deliver();
  sigaction(signal, &previous, nullptr);
  return caught;
}

TEST(SignalFacts, OnlyAFaultTheProcessorRaisedHasAnAccessAndAnAddress) {
  const std::uint32_t self = static_cast<std::uint32_t>(getpid());
  static volatile std::uintptr_t unmapped = 0x10;
  const SignalFacts fault = FactsOf(SIGSEGV, [] { *reinterpret_cast<volatile int*>(unmapped) = 1; });
  EXPECT_FALSE(fault.sent);
  EXPECT_TRUE(fault.access_violation);
  EXPECT_EQ(fault.code, 0xC0000005u);
  EXPECT_EQ(fault.access, 1u) << "a write";
  EXPECT_EQ(fault.fault_address, 0x10u);
  EXPECT_EQ(quenmark::platform::AccessParameters(SIGSEGV, caught_code, fault.access, fault.fault_address),
            (std::vector<std::uint64_t>{1, 0x10}));

  const SignalFacts killed = FactsOf(SIGSEGV, [] { kill(getpid(), SIGSEGV); });
  const SignalFacts queued = FactsOf(SIGBUS, [] { sigqueue(getpid(), SIGBUS, sigval{}); });
  for (const SignalFacts& sent : {killed, queued}) {
    EXPECT_TRUE(sent.sent);
    EXPECT_EQ(sent.sender_pid, self);
    EXPECT_FALSE(sent.access_violation);
    EXPECT_EQ(sent.code, 0xC0000005u) << "the exit code stays the signal's";
    EXPECT_EQ(sent.fault_address, 0u);
  }
  EXPECT_TRUE(quenmark::platform::AccessParameters(SIGBUS, caught_code, 0, self).empty());
  EXPECT_TRUE(quenmark::platform::AccessParameters(SIGSEGV, SI_USER, 0, self).empty());
  EXPECT_TRUE(quenmark::platform::AccessParameters(SIGABRT, 1, 0, 0).empty());
}

}  // namespace

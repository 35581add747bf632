/*
 * Ends the process in chosen ways, by a real memory access, a raised signal or abort, each path
 * closing with a call that cannot return.
 */
#include "platform/faults.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace quenmark::platform {

__attribute__((noinline)) void FaultByRead(std::uintptr_t address) {
  volatile const char* pointer = reinterpret_cast<volatile const char*>(address);
  // Volatile keeps the compiler from dropping a read whose value is unused.
  [[maybe_unused]] char value = *pointer;
  raise(SIGSEGV);
  std::abort();
}

__attribute__((noinline)) void FaultByWrite(std::uintptr_t address) {
  volatile char* pointer = reinterpret_cast<volatile char*>(address);
  *pointer = 1;
  raise(SIGSEGV);
  std::abort();
}

__attribute__((noinline)) void RaiseIllegalInstruction() {
  raise(SIGILL);
  std::abort();
}

void AbortProcess() { std::abort(); }

void FailFast() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
  // A blocked SIGABRT would stay pending after raise, so this thread unblocks it first.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGABRT);
  _exit(134);
}

void SetErrorMode() {}

}  // namespace quenmark::platform

#include <signal.h>
#include <ucontext.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "vantor/arch/exception_handler.h"

namespace vantor::arch {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL};
constexpr size_t kMaxHandlers = 8;

struct Registration {
  ExceptionHandler::Handler handler;
  void* data;
};

// Read by the signal handler without a lock: slots are filled before the
// count is raised, and cleared only by Uninstall.
std::array<Registration, kMaxHandlers> registrations{};
struct sigaction previous_actions[std::size(kSignals)];
bool signals_installed = false;
std::mutex install_mutex;

struct sigaction* PreviousAction(int signal) {
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] == signal) return &previous_actions[i];
  }
  return nullptr;
}

void OnSignal(int signal, siginfo_t* info, void* context) {
  auto* ucontext = static_cast<ucontext_t*>(context);
  uint64_t pc = 0;
  Exception::AccessViolationOperation operation = Exception::AccessViolationOperation::kUnknown;
#if defined(__x86_64__)
  pc = static_cast<uint64_t>(ucontext->uc_mcontext.gregs[REG_RIP]);
  // Page-fault error code: bit 1 set for a write.
  operation = (ucontext->uc_mcontext.gregs[REG_ERR] & 0x2) ? Exception::AccessViolationOperation::kWrite
                                                          : Exception::AccessViolationOperation::kRead;
#elif defined(__aarch64__)
  pc = ucontext->uc_mcontext.pc;
#endif
  const Exception::Code code =
      signal == SIGILL ? Exception::Code::kIllegalInstruction : Exception::Code::kAccessViolation;
  Exception exception(code, pc, reinterpret_cast<uint64_t>(info->si_addr),
                      code == Exception::Code::kAccessViolation ? operation : Exception::AccessViolationOperation::kUnknown,
                      context);
  for (const Registration& registration : registrations) {
    if (registration.handler && registration.handler(&exception, registration.data)) {
      return;  // retry the instruction
    }
  }
  // Nobody took it: hand it on as if these handlers were not there.
  struct sigaction* previous = PreviousAction(signal);
  if (previous && (previous->sa_flags & SA_SIGINFO) && previous->sa_sigaction) {
    previous->sa_sigaction(signal, info, context);
    return;
  }
  if (previous && previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN && previous->sa_handler) {
    previous->sa_handler(signal);
    return;
  }
  // Default action: returning re-runs the instruction, which faults again
  // and ends the process with the signal.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
}

}  // namespace

void ExceptionHandler::EnsureAlternateStack() {
  thread_local bool has_stack = false;
  if (has_stack) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= 64 * 1024) {
    has_stack = true;  // the thread has one already (a sanitizer's, for example)
    return;
  }
  constexpr size_t kStackSize = 256 * 1024;
  // Kept for the thread's lifetime: the stack must outlive every signal on it.
  thread_local std::unique_ptr<uint8_t[]> stack(new uint8_t[kStackSize]);
  stack_t alternate{};
  alternate.ss_sp = stack.get();
  alternate.ss_size = kStackSize;
  alternate.ss_flags = 0;
  if (sigaltstack(&alternate, nullptr) == 0) has_stack = true;
}

void ExceptionHandler::Install(Handler handler, void* data) {
  std::lock_guard lock(install_mutex);
  EnsureAlternateStack();
  for (Registration& registration : registrations) {
    if (!registration.handler) {
      registration.data = data;
      __atomic_store_n(&registration.handler, handler, __ATOMIC_RELEASE);
      break;
    }
  }
  if (!signals_installed) {
    struct sigaction action {};
    action.sa_sigaction = OnSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], &action, &previous_actions[i]);
    }
    signals_installed = true;
  }
}

void ExceptionHandler::Uninstall(Handler handler, void* data) {
  std::lock_guard lock(install_mutex);
  bool any = false;
  for (Registration& registration : registrations) {
    if (registration.handler == handler && registration.data == data) {
      __atomic_store_n(&registration.handler, static_cast<Handler>(nullptr), __ATOMIC_RELEASE);
      registration.data = nullptr;
    }
    any |= registration.handler != nullptr;
  }
  if (!any && signals_installed) {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], &previous_actions[i], nullptr);
    }
    signals_installed = false;
  }
}

}  // namespace vantor::arch

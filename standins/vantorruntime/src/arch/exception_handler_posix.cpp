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
constexpr size_t kOrders = 3;

struct Registration {
  ExceptionHandler::Handler handler;
  void* data;
};

// Read by the signal handler without a lock: slots are filled before the
// count is raised, and cleared only by Uninstall.
std::array<std::array<Registration, kMaxHandlers>, kOrders> registrations{};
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
  // Only a fault the kernel raised (si_code > 0) has an address and an access; a signal
  // another process sent carries its pid and uid where si_addr would be.
  const bool raised_by_kernel = info->si_code > 0;
#if defined(__x86_64__)
  pc = static_cast<uint64_t>(ucontext->uc_mcontext.gregs[REG_RIP]);
  // Page-fault error code: bit 1 set for a write.
  if (raised_by_kernel) {
    operation = (ucontext->uc_mcontext.gregs[REG_ERR] & 0x2) ? Exception::AccessViolationOperation::kWrite
                                                            : Exception::AccessViolationOperation::kRead;
  }
#elif defined(__aarch64__)
  pc = ucontext->uc_mcontext.pc;
#endif
  const Exception::Code code =
      signal == SIGILL ? Exception::Code::kIllegalInstruction : Exception::Code::kAccessViolation;
  const uint64_t fault_address = raised_by_kernel ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
  Exception exception(code, pc, fault_address,
                      code == Exception::Code::kAccessViolation ? operation : Exception::AccessViolationOperation::kUnknown,
                      context);
  for (const auto& order : registrations) {
    for (const Registration& registration : order) {
      const ExceptionHandler::Handler handler = __atomic_load_n(&registration.handler, __ATOMIC_ACQUIRE);
      if (handler && handler(&exception, registration.data)) {
        return;  // retry the instruction
      }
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

namespace {

// One thread's alternate signal stack. A stack that is already there and large
// enough (a sanitizer's, for example) is used as it is; otherwise ours replaces
// it, and the one it replaced is put back when the thread ends, before our
// memory goes, so whoever installed it finds and frees its own stack.
class AlternateStack {
 public:
  ~AlternateStack() {
    if (installed_) sigaltstack(&previous_, nullptr);
  }

  void Ensure() {
    if (ready_) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return;
    if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kMinimumSize) {
      ready_ = true;
      return;
    }
    memory_.reset(new uint8_t[kSize]);
    stack_t alternate{};
    alternate.ss_sp = memory_.get();
    alternate.ss_size = kSize;
    alternate.ss_flags = 0;
    if (sigaltstack(&alternate, nullptr) != 0) {
      memory_.reset();
      return;
    }
    previous_ = current;
    previous_.ss_flags = current.ss_flags & SS_DISABLE;
    installed_ = true;
    ready_ = true;
  }

 private:
  static constexpr size_t kSize = 256 * 1024;
  static constexpr size_t kMinimumSize = 64 * 1024;
  std::unique_ptr<uint8_t[]> memory_;
  stack_t previous_{};
  bool installed_ = false;
  bool ready_ = false;
};

}  // namespace

void ExceptionHandler::EnsureAlternateStack() {
  thread_local AlternateStack stack;
  stack.Ensure();
}

void ExceptionHandler::Install(Handler handler, void* data, Order order) {
  std::lock_guard lock(install_mutex);
  EnsureAlternateStack();
  for (Registration& registration : registrations[static_cast<size_t>(order)]) {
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
  for (auto& order : registrations) {
    for (Registration& registration : order) {
      if (registration.handler == handler && registration.data == data) {
        __atomic_store_n(&registration.handler, static_cast<Handler>(nullptr), __ATOMIC_RELEASE);
        registration.data = nullptr;
      }
      any |= registration.handler != nullptr;
    }
  }
  if (!any && signals_installed) {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], &previous_actions[i], nullptr);
    }
    signals_installed = false;
  }
}

}  // namespace vantor::arch

// Host processor exceptions (access violations, illegal instructions) caught
// from POSIX signals on an alternate stack and offered to handlers in order.
#pragma once

#include <cstdint>

namespace vantor::arch {

class Exception {
 public:
  enum class Code { kInvalidException = 0, kAccessViolation, kIllegalInstruction };
  enum class AccessViolationOperation { kUnknown, kRead, kWrite };

  Exception(Code code, uint64_t pc, uint64_t fault_address, AccessViolationOperation operation, void* thread_context)
      : code_(code), pc_(pc), fault_address_(fault_address), operation_(operation), thread_context_(thread_context) {}

  Code code() const { return code_; }
  // Address of the faulting instruction.
  uint64_t pc() const { return pc_; }
  // For access violations: the address that was read or written.
  uint64_t fault_address() const { return fault_address_; }
  AccessViolationOperation access_violation_operation() const { return operation_; }
  // The interrupted thread's machine context (a ucontext_t on this platform).
  void* thread_context() const { return thread_context_; }

 private:
  Code code_;
  uint64_t pc_;
  uint64_t fault_address_;
  AccessViolationOperation operation_;
  void* thread_context_;
};

class ExceptionHandler {
 public:
  // Answers true when it dealt with the exception: the faulting instruction
  // then runs again (the handler must have removed the cause).
  using Handler = bool (*)(Exception* exception, void* data);

  // Where a handler is offered: every handler of an earlier order before any
  // of a later one, in order of installation within one order. Diagnostics
  // that protect pages of their own come first, the runtime's write watch
  // next, and a handler that records whatever reaches it as a crash last, so
  // that it never reports a fault another handler resolves.
  enum class Order { kFirst = 0, kWriteWatch = 1, kLast = 2 };

  // Adds a handler (the signal handlers are installed with the first) and
  // gives the calling thread an alternate signal stack. An exception no
  // handler takes goes to the handler that was installed before, or ends the
  // process by the signal as it would have without these.
  static void Install(Handler handler, void* data, Order order = Order::kFirst);
  static void Uninstall(Handler handler, void* data);
  // Gives the calling thread its alternate signal stack (once per thread), so
  // that a fault on an exhausted stack can still be handled.
  static void EnsureAlternateStack();
};

}  // namespace vantor::arch

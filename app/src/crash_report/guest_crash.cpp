/*
 * Records the processor state of a fault without handling it. InstallFaultHandler registers
 * OnGuestException, which sorts the exception, writes a first record from the exception alone and
 * then a fuller one with the thread's registers. It always returns false, so the fault continues
 * on its way.
 */
#include "crash_report/guest_crash.h"

#include <atomic>
#include <cstdint>

#include <vantor/arch/exception_handler.h>
#include <vantor/memory.h>
#include <vantor/ppc_context.h>
#include <vantor/thread_state.h>

#include "diagnostics/channel.h"

namespace quenmark::crash_report {
namespace {

constexpr std::uint32_t kAccessViolation = 1;
constexpr std::uint32_t kIllegalInstruction = 2;
constexpr std::uint32_t kAccessRead = 1;
constexpr std::uint32_t kAccessWrite = 2;

std::atomic<bool> installed{false};
// Kept for each thread, so a fault in one thread's handler does not silence another thread's
// report.
thread_local bool inside = false;

}  // namespace

std::uint64_t PublishedRegister(const PPCContext& context, int index) {
  // The registers are separate members, so a table of member pointers makes them reachable by
  // number. The index is not checked and must lie from 0 to kPublishedRegisters - 1.
  static constexpr PPCRegister PPCContext::*kPublished[kPublishedRegisters] = {
      &PPCContext::r0, &PPCContext::r1, &PPCContext::r2,  &PPCContext::r3,  &PPCContext::r4,
      &PPCContext::r5, &PPCContext::r6, &PPCContext::r7,  &PPCContext::r8,  &PPCContext::r9,
      &PPCContext::r10, &PPCContext::r11, &PPCContext::r12, &PPCContext::r13};
  return (context.*kPublished[index]).u64;
}

void InstallFaultHandler() {
  // The exchange lets only the first caller install, even if several threads arrive together.
  if (installed.exchange(true)) return;
  // Offered last: a fault the heap watch or the write watch resolves is no crash.
  vantor::arch::ExceptionHandler::Install(OnGuestException, nullptr, vantor::arch::ExceptionHandler::Order::kLast);
}

bool OnGuestException(vantor::arch::Exception* exception, void*) {
  if (!exception) return false;
  std::uint32_t kind = 0;
  std::uint64_t fault_address = 0;
  std::uint32_t access = 0;
  using Code = vantor::arch::Exception::Code;
  if (exception->code() == Code::kAccessViolation) {
    kind = kAccessViolation;
    fault_address = exception->fault_address();
    using Operation = vantor::arch::Exception::AccessViolationOperation;
    access = exception->access_violation_operation() == Operation::kWrite  ? kAccessWrite
             : exception->access_violation_operation() == Operation::kRead ? kAccessRead
                                                                           : 0;
  } else if (exception->code() == Code::kIllegalInstruction) {
    kind = kIllegalInstruction;
  } else {
    // Other exception codes are left alone and write no record.
    return false;
  }
  // Reading the guest state below can itself fault and re-enter here; returning at once prevents
  // endless recursion.
  if (inside) return false;
  inside = true;
  // Entries that are not filled in below stay zero in both records.
  std::uint64_t registers[32] = {};
  // The facts alone first: if reading the guest state faults, they remain.
  incidents::WriteGuestContext(exception->pc(), fault_address, kind, 0, 0, registers, 0, 0, access);
  std::uint32_t guest_thread = 0;
  std::uint64_t memory_base = 0;
  std::uint64_t lr = 0;
  // A thread without guest state still gets its second record, with zeros for the missing values.
  if (vantor::runtime::ThreadState* state = vantor::runtime::ThreadState::Get()) {
    if (const PPCContext* context = state->context()) {
      for (int i = 0; i < kPublishedRegisters; ++i) registers[i] = PublishedRegister(*context, i);
      lr = context->lr;
    }
    if (state->memory()) memory_base = reinterpret_cast<std::uint64_t>(state->memory()->virtual_membase());
    guest_thread = state->thread_id();
  }
  incidents::WriteGuestContext(exception->pc(), fault_address, kind, guest_thread, memory_base, registers, lr, 0,
                               access);
  inside = false;
  return false;
}

}  // namespace quenmark::crash_report

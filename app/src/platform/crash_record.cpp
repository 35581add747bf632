/*
 * Carries the facts of a fatal signal from the crashing process to the helper that dumps it.
 * FillCrashRecord runs in the signal handler and writes a record in place; ReadCrashRecord runs in
 * the other process, copies that record across by pid and address, and turns it into a minidump
 * exception. The magic number ties the two together: it is written last and checked before any
 * other field is used.
 */
#include "platform/crash_record.h"

#include <signal.h>
#include <sys/uio.h>
#include <ucontext.h>

#include <charconv>
#include <cstring>

#include "platform/crash_filter.h"
#include "platform/signal_facts.h"

namespace quenmark::platform {

void FillCrashRecord(CrashRecord& record, int signal, const void* info, const void* context) {
  const SignalFacts facts = DescribeSignal(signal, info, context);
  record.thread_id = CrashThreadId();
  record.signal = static_cast<std::uint32_t>(signal);
  record.signal_code = info ? static_cast<std::uint32_t>(static_cast<const siginfo_t*>(info)->si_code) : 0;
  record.access = facts.access;
  record.fault_address = facts.fault_address;
  record.instruction = facts.address;
  if (context) {
    const auto* ucontext = static_cast<const ucontext_t*>(context);
    for (std::size_t i = 0; i < record.registers.size(); ++i)
      record.registers[i] = static_cast<std::uint64_t>(ucontext->uc_mcontext.gregs[i]);
  }
  // The release store keeps the field writes above from moving past it, so a reader that sees the
  // magic finds the fields filled.
  __atomic_store_n(&record.magic, kCrashRecordMagic, __ATOMIC_RELEASE);
}

std::optional<MinidumpException> ReadCrashRecord(std::uint32_t pid, const std::string& address) {
  std::string_view text = address;
  // from_chars takes no prefix in base 16: it would read the 0 and stop at the x.
  if (text.starts_with("0x")) text.remove_prefix(2);
  std::uint64_t at = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), at, 16);
  // Text after the digits is refused as well, so "1f40" is accepted and "1f40 " is not.
  if (error != std::errc() || end != text.data() + text.size() || at == 0) return std::nullopt;
  CrashRecord record;
  iovec local{&record, sizeof record};
  iovec remote{reinterpret_cast<void*>(at), sizeof record};
  if (process_vm_readv(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof record))
    return std::nullopt;
  if (record.magic != kCrashRecordMagic) return std::nullopt;
  MinidumpException exception;
  exception.thread_id = record.thread_id;
  exception.code = record.signal;
  exception.flags = record.signal_code;
  exception.address = record.instruction;
  exception.parameters = AccessParameters(static_cast<int>(record.signal), static_cast<int>(record.signal_code),
                                          record.access, record.fault_address);
  exception.registers = record.registers;
  return exception;
}

}  // namespace quenmark::platform

#pragma once
// The facts of a fatal signal that a crashing process keeps in one static
// record for the helper process that dumps it: the helper finds the record's
// address in its environment and reads it from the stopped process.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/minidump.h"

namespace quenmark::platform {

// The environment variable that carries the record's address (hexadecimal).
inline constexpr const char* kCrashRecordVariable = "QUENMARK_CRASH_RECORD";

struct CrashRecord {
  std::uint64_t magic = 0;  // kCrashRecordMagic once filled
  std::uint32_t thread_id = 0;
  std::uint32_t signal = 0;
  std::uint32_t signal_code = 0;  // si_code
  std::uint32_t access = 0;       // 0 read, 1 write, 8 execute
  std::uint64_t fault_address = 0;
  std::uint64_t instruction = 0;
  std::array<std::uint64_t, 23> registers{};  // ucontext_t gregs
};
inline constexpr std::uint64_t kCrashRecordMagic = 0x315243484D4E5551ull;  // "QUNMHCR1"

// Fills the record from a signal handler's arguments (signal-safe).
void FillCrashRecord(CrashRecord& record, int signal, const void* info, const void* context);

// Reads the record at `address` (the variable's text) from process pid; none
// when it cannot be read or is not filled. The exception it gives is that of
// a dump: code = signal number, address = the faulting instruction,
// parameters {access, fault address}.
std::optional<MinidumpException> ReadCrashRecord(std::uint32_t pid, const std::string& address);

}  // namespace quenmark::platform

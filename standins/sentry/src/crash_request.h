// The crash request a crashing process sends to its handler process: one
// fixed-layout packet, so that the crash path builds it without allocating,
// and the handler checks it before it believes any of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sentry_standin {

inline constexpr std::uint32_t kCrashRequestMagic = 0x51434852;  // "RHCQ"
inline constexpr std::uint32_t kCrashRequestVersion = 1;
inline constexpr std::size_t kCrashEventBytes = 48 * 1024;
inline constexpr std::size_t kCrashScopeBytes = 64 * 1024;

struct CrashRequest {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t pid;
  std::uint32_t tid;
  std::int32_t signal;
  std::int32_t signal_code;
  std::uint64_t address;        // faulting instruction
  std::uint64_t fault_address;  // accessed address (access violations)
  std::uint64_t registers[23];  // the signal context's general registers
  char event_id[33];            // 32 lower-case hex digits and a NUL
  char reserved[7];
  std::uint32_t event_length;   // bytes of event JSON
  std::uint32_t scope_length;   // bytes of scope JSON
  char event[kCrashEventBytes];
  char scope[kCrashScopeBytes];
};

// The handler's check of a received packet: exact size, magic and version,
// lengths within their fields, a NUL-ended lower-case hex event id, and the
// sender's process id (from the socket) equal to the pid the packet names.
// Nothing when any check fails.
std::optional<CrashRequest> ReadCrashRequest(const void* bytes, std::size_t size, std::uint32_t peer_pid);

}  // namespace sentry_standin

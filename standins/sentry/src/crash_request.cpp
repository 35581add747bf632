/*
 * Turns the raw bytes of one received packet into a CrashRequest copy, or into nothing at the
 * first check that fails, so a returned request has lengths that fit its buffers.
 */
#include "crash_request.h"

#include <cstring>

namespace sentry_standin {

std::optional<CrashRequest> ReadCrashRequest(const void* bytes, std::size_t size, std::uint32_t peer_pid) {
  if (!bytes || size != sizeof(CrashRequest)) return std::nullopt;
  CrashRequest request;
  // Copying into a local avoids reading fields through a pointer that may not be aligned for them.
  std::memcpy(&request, bytes, sizeof request);
  if (request.magic != kCrashRequestMagic || request.version != kCrashRequestVersion) return std::nullopt;
  if (request.pid == 0 || request.pid != peer_pid) return std::nullopt;
  if (request.event_length > kCrashEventBytes || request.scope_length > kCrashScopeBytes) return std::nullopt;
  if (request.signal <= 0 || request.signal >= 65) return std::nullopt;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = request.event_id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  if (request.event_id[32] != '\0') return std::nullopt;
  return request;
}

}  // namespace sentry_standin

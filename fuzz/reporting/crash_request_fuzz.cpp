// Random packets as crash requests: the handler's reader must never crash,
// and whatever it accepts has bounded lengths, the given pid and a proper id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crash_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sentry_standin::CrashRequest;
  // Small inputs fill the header of an otherwise valid-sized packet, so that
  // the checks behind the size check are reached.
  std::vector<std::uint8_t> packet(data, data + size);
  if (size > 0 && size < 256 && (data[0] & 1)) {
    packet.assign(sizeof(CrashRequest), 0);
    std::memcpy(packet.data(), data + 1, size - 1);
  }
  constexpr std::uint32_t kPeer = 4242;
  const auto request = sentry_standin::ReadCrashRequest(packet.data(), packet.size(), kPeer);
  if (!request) return 0;
  if (request->pid != kPeer || request->event_length > sentry_standin::kCrashEventBytes ||
      request->scope_length > sentry_standin::kCrashScopeBytes || request->event_id[32] != '\0') {
    std::abort();
  }
  return 0;
}

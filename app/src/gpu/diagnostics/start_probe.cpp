#include "gpu/diagnostics/start_probe.h"

#include <atomic>
#include <cstring>

#include "platform/environment.h"

namespace gpu {
namespace {

constexpr std::uint64_t kPhysicalWindow = 0x20000000;
constexpr std::uint64_t kPhysicalView = 0x100000000ull;
std::atomic<std::uint64_t> start_draws{0};

}  // namespace

int StartVariationFor(const char* value) { return value == nullptr || *value == '\0' ? 0 : -1; }

int StartVariation() {
  static const auto value = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_START_VARIATION");
  static const int variation = StartVariationFor(value ? value->c_str() : nullptr);
  return variation;
}

void NoteStartDraw() { start_draws.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t StartDrawCount() { return start_draws.load(std::memory_order_relaxed); }

const StartPolicy& LoadStartPolicy() {
  static const StartPolicy policy;
  return policy;
}

std::string StartPolicyJson() { return LoadStartPolicy().loaded ? std::string("{}") : std::string("null"); }

std::vector<std::uint8_t> CopyGuestRange(const std::uint8_t* base, std::uint32_t physical, std::uint32_t size) {
  if (physical >= kPhysicalWindow || size > kPhysicalWindow - physical) return {};
  const std::uint8_t* from = base + kPhysicalView + physical;
  return std::vector<std::uint8_t>(from, from + size);
}

std::vector<std::uint8_t> WordsToBytes(const std::uint32_t* words, std::size_t count) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 * count);
  for (std::size_t i = 0; i < count; ++i)
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(words[i] >> shift));
  return bytes;
}

}  // namespace gpu

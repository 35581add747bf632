/*
 * Reads the probe's two settings from the environment, keeps its counters and copies guest memory
 * for the driver. The variation and the policy are each worked out on first use and then held for
 * the life of the process. A policy is loaded in steps: the description file, its required fields,
 * then the two modules checked against the digests it names; the first step that fails sets
 * `error` and leaves `usable` false.
 */
#include "gpu/diagnostics/start_probe.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "digest/sha256.h"
#include "gpu/diagnostics/start_policy_file.h"
#include "gpu/diagnostics/start_switches.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/json_text.h"
#include "platform/environment.h"
#include "platform/bounded_read.h"

namespace gpu {
namespace {

// The policy file and its DXIL blobs are small; a larger file is no policy.
constexpr size_t kMaxProbeFileBytes = 64u * 1024u * 1024u;

// Guest physical addresses run from 0 up to this size; the view constant is where physical address
// 0 lies relative to the host's `base` pointer.
constexpr std::uint64_t kPhysicalWindow = 0x20000000;
constexpr std::uint64_t kPhysicalView = 0x100000000ull;
std::atomic<std::uint64_t> start_draws{0};

std::atomic<std::uint64_t> policy_selections{0};

std::vector<std::uint8_t> ReadWhole(const std::string& path) {
  std::string bytes;
  // A missing, unreadable or oversized file gives the same empty result as an empty one, so
  // callers test only for emptiness.
  if (quenmark::platform::ReadBoundedFile(path, kMaxProbeFileBytes, bytes, quenmark::platform::FinalLink::Follow) !=
      quenmark::platform::BoundedReadStatus::Read) {
    return {};
  }
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

int StartVariationFor(const char* value) { return StartVariationSelection(true, value); }

int StartVariation() {
  // The static is initialised once, even with several threads calling, so a later change of the
  // environment has no effect.
  static const int variation = [] {
    const auto value = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_START_VARIATION");
    return StartVariationSelection(DiagnosticsOn(), value ? value->c_str() : nullptr);
  }();
  return variation;
}

// Relaxed order is enough because the count publishes no other data.
void NoteStartDraw() { start_draws.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t StartDrawCount() { return start_draws.load(std::memory_order_relaxed); }

std::shared_ptr<const std::vector<std::uint8_t>> LoadStartPolicyDxil(const std::string& folder,
                                                                      const std::string& name,
                                                                      const std::string& digest) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(ReadWhole(folder + "/" + name));
  // The digest is compared as text, so the policy must spell it exactly as Sha256Hex does. A file
  // that could not be read ends in the same null as a wrong digest.
  if (bytes->empty() || Sha256Hex(bytes->data(), bytes->size()) != digest) return nullptr;
  return bytes;
}

StartPolicy LoadStartPolicyFrom(bool diagnostics, const std::optional<std::string>& folder) {
  StartPolicy policy;
  if (!diagnostics || !folder || folder->empty()) return policy;
  // Set before anything is read: a configured folder counts as loaded even when a later step
  // fails, and `error` then reaches the JSON.
  policy.loaded = true;
  policy.folder = *folder;
  const std::vector<std::uint8_t> file = ReadWhole(policy.folder + "/policy.tsv");
  if (file.empty()) {
    policy.error = "policy-file-missing";
    return policy;
  }
  policy.file_sha256 = Sha256Hex(file.data(), file.size());
  const StartPolicyFields fields =
      ParseStartPolicyText(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  policy.error = MissingStartPolicyField(fields);
  if (!policy.error.empty()) return policy;
  // The lookup is dereferenced without a test, which holds only for the seven keys that
  // MissingStartPolicyField has just found present.
  const auto field = [&](std::string_view key) { return fields.find(key)->second; };
  policy.name = field("policy");
  policy.vertex_entry = field("vs_cache");
  policy.pixel_entry = field("ps_cache");
  policy.vertex_sha256 = field("vs_ucode_sha256");
  policy.pixel_sha256 = field("ps_ucode_sha256");
  policy.vertex_module_sha256 = field("vs_dxil_sha256");
  policy.pixel_module_sha256 = field("ps_dxil_sha256");
  policy.vertex_module = LoadStartPolicyDxil(policy.folder, "vs.dxil", policy.vertex_module_sha256);
  policy.pixel_module = LoadStartPolicyDxil(policy.folder, "ps.dxil", policy.pixel_module_sha256);
  // One module may be set while the other is null, so readers go by `usable` and not by a single
  // pointer.
  policy.usable = policy.vertex_module != nullptr && policy.pixel_module != nullptr;
  if (!policy.usable) policy.error = "policy-dxil-sha-mismatch";
  return policy;
}

const StartPolicy& LoadStartPolicy() {
  static const StartPolicy policy =
      LoadStartPolicyFrom(DiagnosticsOn(), quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_START_POLICY"));
  return policy;
}

// The JSON member "loaded" carries `usable`; that a folder is configured shows in the result being
// an object and not null.
std::string StartPolicyJsonOf(const StartPolicy& policy, std::uint64_t selections) {
  if (!policy.loaded) return "null";
  using host::JsonString;
  return fmt::format(
      "{{\"policy\":{},\"policy_file_sha256\":{},\"loaded\":{},\"error\":{},\"vs_cache\":{},\"ps_cache\":{},"
      "\"vs_ucode_sha256\":{},\"ps_ucode_sha256\":{},\"vs_dxil_sha256\":{},\"ps_dxil_sha256\":{},\"selections\":{}}}",
      JsonString(policy.name), JsonString(policy.file_sha256), policy.usable, JsonString(policy.error),
      JsonString(policy.vertex_entry), JsonString(policy.pixel_entry), JsonString(policy.vertex_sha256),
      JsonString(policy.pixel_sha256), JsonString(policy.vertex_module_sha256), JsonString(policy.pixel_module_sha256),
      selections);
}

std::string StartPolicyJson() { return StartPolicyJsonOf(LoadStartPolicy(), policy_selections.load()); }

std::uint64_t NoteStartPolicySelection() { return policy_selections.fetch_add(1); }

std::vector<std::uint8_t> CopyGuestRange(const std::uint8_t* base, std::uint32_t physical, std::uint32_t size) {
  // The first test keeps the subtraction from wrapping. At physical 0x1FFFFF00 there are 0x100
  // bytes left, so size 0x100 is copied and 0x101 gives an empty result.
  if (physical >= kPhysicalWindow || size > kPhysicalWindow - physical) return {};
  const std::uint8_t* from = base + kPhysicalView + physical;
  return std::vector<std::uint8_t>(from, from + size);
}

// Shifting makes the result independent of the host's byte order: 0x3F800000 becomes 3F 80 00 00.
std::vector<std::uint8_t> WordsToBytes(const std::uint32_t* words, std::size_t count) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 * count);
  for (std::size_t i = 0; i < count; ++i)
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(words[i] >> shift));
  return bytes;
}

}  // namespace gpu

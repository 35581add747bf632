// Slots 25 to 27 and 39 of the Vulkan backend: the releases of own textures,
// sampled copies and host buffers (deferred while a batch may still use them)
// and the list of what the backend still holds.

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
namespace {

// What one release slot names: the reason of its owner refusal, the member
// that carries the key and the member that says whether a record existed.
struct ReleaseKind {
  const char* owner_reason;
  const char* key_name;
  const char* kind_name;
  bool with_counts;  // the texture answers carry the view slot and the statistics
};

constexpr ReleaseKind kOwnTexture{"native-texture-release-owner", "key", "own_texture", true};
constexpr ReleaseKind kSampledCopy{"native-sampled-release-owner", "address", "sampled", true};
constexpr ReleaseKind kHostBuffer{"native-buffer-release-owner", "key", "buffer", false};

}  // namespace

template <typename Entry>
bool State::ReleaseEntry(Registry<Entry>& registry, typename Registry<Entry>::iterator found,
                         std::vector<Entry>& retired, std::uint64_t& retired_count, std::uint64_t& released_count,
                         bool count_release) {
  const bool deferred = CompletedSequence() < found->second.last_use;
  if (deferred) {
    retired.push_back(std::move(found->second));
    ++retired_count;
  } else {
    if constexpr (std::is_same_v<Entry, ImageEntry>) {
      if (found->second.view_id != 0) free_view_ids.push_back(found->second.view_id);
    }
    if (count_release) ++released_count;
  }
  registry.erase(found);
  return deferred;
}

namespace {

// The shape every release answers in.
template <typename Entry>
bool ReleaseRecord(Backend& backend, State& s, const ReleaseKind& kind, Registry<Entry>& registry,
                   std::vector<Entry>& retired, std::uint64_t& retired_count, std::uint64_t& released_count,
                   std::uint64_t key, std::string& report) {
  if (!s.OnOwnerThread()) {
    report = fmt::format(R"({{"released":false,"reason":"{}"}})", kind.owner_reason);
    return false;
  }
  const auto found = registry.find(key);
  if (found == registry.end()) {
    report = fmt::format(R"({{"released":true,"{}":{},"{}":false}})", kind.key_name, key, kind.kind_name);
    return true;
  }
  const std::uint64_t last_use = found->second.last_use;
  std::uint32_t view = 0;
  bool count_release = true;
  if constexpr (std::is_same_v<Entry, ImageEntry>) {
    view = found->second.view_id;
    // An own texture counts as released only when it held an image.
    count_release = &registry != &s.textures || found->second.image != nullptr;
  }
  const bool deferred = s.ReleaseEntry(registry, found, retired, retired_count, released_count, count_release);
  report =
      fmt::format(R"({{"released":true,"{}":{},"{}":true,"deferred":{},"last_use_fence":{},"observed_completed":{})",
                  kind.key_name, key, kind.kind_name, deferred, last_use, s.CompletedSequence());
  if (kind.with_counts) report += fmt::format(R"(,"view":{},"counts":{})", view, backend.TextureStats());
  report += "}";
  return true;
}

}  // namespace

bool Backend::ReleaseTexture(std::uint32_t key, std::string& report) {
  State& s = *state_;
  return ReleaseRecord(*this, s, kOwnTexture, s.textures, s.retired_textures, s.textures_retired, s.textures_released,
                       key, report);
}

bool Backend::ReleaseSampled(std::uint32_t guest_address, std::string& report) {
  State& s = *state_;
  return ReleaseRecord(*this, s, kSampledCopy, s.sampled, s.retired_sampled, s.sampled_retired, s.sampled_released,
                       guest_address, report);
}

bool Backend::ReleaseBuffer(std::uint64_t key, std::string& report) {
  State& s = *state_;
  return ReleaseRecord(*this, s, kHostBuffer, s.buffers, s.retired_buffers, s.buffers_retired, s.buffers_released, key,
                       report);
}

bool Backend::ReleaseRemaining(ReleaseList& remaining, std::string& report) {
  State& s = *state_;
  remaining = ReleaseList{};
  if (!s.OnOwnerThread()) {
    report = R"({"released":false,"reason":"native-release-remaining-owner"})";
    return false;
  }
  const auto keys = [](const auto& registry, auto& list) {
    using Key = typename std::decay_t<decltype(list)>::value_type;
    for (const auto& [key, entry] : registry) list.push_back(static_cast<Key>(key));
    std::sort(list.begin(), list.end());
  };
  keys(s.surfaces, remaining.surfaces);
  keys(s.textures, remaining.textures);
  keys(s.sampled, remaining.sampled);
  keys(s.buffers, remaining.buffers);
  report = fmt::format(R"({{"listed":true,"surfaces":{},"textures":{},"sampled":{},"buffers":{}}})",
                       remaining.surfaces.size(), remaining.textures.size(), remaining.sampled.size(),
                       remaining.buffers.size());
  return true;
}

}  // namespace gpu::vulkan

// Slots 25 to 27 and 39: the releases of own textures, sampled copies and host
// buffers (deferred while a batch may still use them) and the list of what the
// backend still holds.

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/state.h"

namespace gpu::d3d12 {
namespace {

// What one release slot names: the reason of its owner refusal, the member
// that carries the key and the member that says whether a record existed.
struct ReleaseKind {
  const char* owner_reason;
  const char* key_name;
  const char* kind_name;
};

constexpr ReleaseKind kOwnTexture{"native-texture-release-owner", "key", "own_texture"};
constexpr ReleaseKind kSampledCopy{"native-sampled-release-owner", "address", "sampled"};
constexpr ReleaseKind kHostBuffer{"native-buffer-release-owner", "key", "buffer"};

// The resource a record holds; an own texture may hold none yet.
const Com<ID3D12Resource>& ResourceOf(const OwnTexture& entry) { return entry.texture; }
const Com<ID3D12Resource>& ResourceOf(const SampledCopy& entry) { return entry.resource; }
const Com<ID3D12Resource>& ResourceOf(const HostBuffer& entry) { return entry.resource; }

// The shape every release answers in: a record still used by a batch moves to
// its retired list, anything else gives back its view slot or heap blocks now.
template <typename Map, typename Entry = typename Map::mapped_type>
bool ReleaseRecord(State& s, const ReleaseKind& kind, Map& records, std::vector<Entry>& retired,
                   std::uint64_t& retired_count, std::uint64_t& released_count, typename Map::key_type key,
                   std::string& report) {
  if (!s.OnOwnerThread()) {
    report = fmt::format(R"({{"released":false,"reason":"{}"}})", kind.owner_reason);
    return false;
  }
  const auto found = records.find(key);
  if (found == records.end()) {
    report = fmt::format(R"({{"released":true,"{}":{},"{}":false}})", kind.key_name, key, kind.kind_name);
    return true;
  }
  const std::uint64_t completed = s.CompletedValue();
  Entry& entry = found->second;
  const bool holds = static_cast<bool>(ResourceOf(entry)) || !std::is_same_v<Entry, OwnTexture>;
  const bool deferred = holds && s.InUse(entry.last_use, completed);
  const std::uint64_t last_use = entry.last_use;
  std::uint32_t view = 0;
  if constexpr (!std::is_same_v<Entry, HostBuffer>) view = entry.view;
  if (deferred) {
    retired.push_back(std::move(entry));
    ++retired_count;
  } else {
    if constexpr (std::is_same_v<Entry, HostBuffer>) {
      s.FreeBufferBlocks(entry);
    } else if (view != 0) {
      s.free_views.push_back(view);
    }
    if (holds) ++released_count;
  }
  records.erase(found);
  report =
      fmt::format(R"({{"released":true,"{}":{},"{}":true,"deferred":{},"last_use_fence":{},"observed_completed":{})",
                  kind.key_name, key, kind.kind_name, deferred, last_use, completed);
  if constexpr (!std::is_same_v<Entry, HostBuffer>) {
    report += fmt::format(R"(,"view":{},"counts":{})", view, s.TextureStats());
  }
  report += "}";
  return true;
}

}  // namespace

bool Backend::ReleaseTexture(std::uint32_t key, std::string& report) {
  State& s = *state_;
  return ReleaseRecord(s, kOwnTexture, s.textures, s.retired_textures, s.textures_retired, s.textures_released, key,
                       report);
}

bool Backend::ReleaseSampled(std::uint32_t guest_address, std::string& report) {
  State& s = *state_;
  return ReleaseRecord(s, kSampledCopy, s.sampled, s.retired_sampled, s.sampled_retired, s.sampled_released,
                       guest_address, report);
}

bool Backend::ReleaseBuffer(std::uint64_t key, std::string& report) {
  State& s = *state_;
  return ReleaseRecord(s, kHostBuffer, s.buffers, s.retired_buffers, s.buffers_retired, s.buffers_released, key,
                       report);
}

bool Backend::ReleaseRemaining(ReleaseList& remaining, std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) {
    report = R"({"released":false,"reason":"native-release-remaining-owner"})";
    return false;
  }
  const auto keys = [](const auto& map, auto& list) {
    for (const auto& [key, record] : map) list.push_back(key);
    std::sort(list.begin(), list.end());
  };
  keys(s.surfaces, remaining.surfaces);
  keys(s.textures, remaining.textures);
  keys(s.sampled, remaining.sampled);
  keys(s.buffers, remaining.buffers);
  report = fmt::format(R"({{"surfaces":{},"textures":{},"sampled":{},"buffers":{}}})", remaining.surfaces.size(),
                       remaining.textures.size(), remaining.sampled.size(), remaining.buffers.size());
  return true;
}

}  // namespace gpu::d3d12

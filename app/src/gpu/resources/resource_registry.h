#pragma once
// Which guest surface and texture headers the title created while the native
// renderer was on, and what happened to texture headers afterwards (locks,
// resolves, forgets). Neither registry holds a host object.

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace gpu {

struct ResourceEntry {
  std::uint32_t kind = 0;  // 0 surface, 1 texture
  std::uint64_t generation = 0;
  bool host_surface = false;
  std::array<std::uint32_t, 8> args{};  // r3 to r10 on entry to the creation routine
};

class ResourceRegistry {
 public:
  // The generation advances on every call, also when the header is live (then 0).
  std::uint64_t Add(std::uint32_t header, std::uint32_t kind, bool host_surface,
                    const std::array<std::uint32_t, 8>& args);
  bool Find(std::uint32_t header, ResourceEntry& out) const;
  // Removes the entry only while it still carries the generation.
  bool Release(std::uint32_t header, std::uint64_t generation, ResourceEntry& out);
  std::uint32_t SampleCount(std::uint32_t header) const;
  std::vector<std::uint32_t> HeadersOfKind(std::uint32_t kind) const;
  std::string Stats() const;
  std::size_t LiveCount() const;

 private:
  mutable std::mutex mutex_;
  // Creation order is kept in a list beside the map.
  std::list<std::uint32_t> order_;
  struct Slot {
    ResourceEntry entry;
    std::list<std::uint32_t>::iterator position;
  };
  std::unordered_map<std::uint32_t, Slot> entries_;
  std::uint64_t generation_ = 0;
  std::uint64_t textures_created_ = 0;
  std::uint64_t surfaces_created_ = 0;
  std::uint64_t textures_released_ = 0;
  std::uint64_t surfaces_released_ = 0;
  std::uint64_t live_host_surfaces_ = 0;
};

class TextureLockRegistry {
 public:
  std::uint64_t NoteLock(std::uint32_t header);
  bool IsResolved(std::uint32_t header) const;
  void NoteResolved(std::uint32_t header, std::uint32_t base);
  std::uint32_t ResolvedHeaderAt(std::uint32_t base) const;
  std::uint64_t ForgetCount(std::uint32_t header) const;
  std::uint64_t LockCount(std::uint32_t header) const;
  void Forget(std::uint32_t header);
  std::string Stats() const;
  // The locks noted so far, read under the lock.
  std::uint64_t TotalLocks() const;
  // Changes whenever a resolve result appears or goes away; read without the lock.
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::uint32_t> resolved_headers_;
  std::unordered_map<std::uint32_t, std::uint64_t> lock_counts_;
  std::unordered_map<std::uint32_t, std::uint32_t> resolved_bases_;
  std::unordered_map<std::uint32_t, std::uint64_t> forget_counts_;
  std::uint64_t total_locks_ = 0;
  std::atomic<std::uint64_t> version_{0};
};

// The process-wide registries.
ResourceRegistry& Resources();
TextureLockRegistry& TextureLocks();

// Registry counters, then the lock registry's, as JSON members.
std::string ResourceCounts();

// The field of a colour surface format that keeps it from a host surface, none
// when the format is covered.
std::optional<std::string_view> GuestFormatField(std::uint32_t d3dformat, std::uint32_t rb_color_info);
bool IsDepthFormat(std::uint32_t d3dformat);

}  // namespace gpu

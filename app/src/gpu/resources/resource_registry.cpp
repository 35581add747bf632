/*
 * Keeps two mutex-guarded books on guest headers. ResourceRegistry holds the live surfaces and
 * textures, each stamped with a generation so that a stale release cannot remove a newer object at
 * the same address. TextureLockRegistry holds lock counts, resolved marks and the header last
 * resolved to each memory base, with a version that tells readers when resolve results changed.
 * The functions at the end judge guest formats from their bit fields and touch neither book.
 */
#include "gpu/resources/resource_registry.h"

#include <fmt/format.h>

namespace gpu {

std::uint64_t ResourceRegistry::Add(std::uint32_t header, std::uint32_t kind, bool host_surface,
                                    const std::array<std::uint32_t, 8>& args) {
  std::lock_guard lock(mutex_);
  const std::uint64_t generation = ++generation_;
  if (entries_.contains(header)) return 0;
  // The list grows first so that std::prev(end) is this header's node. List iterators survive
  // other insertions and erasures, so the slot can keep it for removal in constant time.
  order_.push_back(header);
  entries_.emplace(header,
                   Slot{ResourceEntry{kind, generation, host_surface, args}, std::prev(order_.end())});
  ++(kind == 1 ? textures_created_ : surfaces_created_);
  if (host_surface) ++live_host_surfaces_;
  return generation;
}

bool ResourceRegistry::Find(std::uint32_t header, ResourceEntry& out) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(header);
  if (it == entries_.end()) return false;
  // The caller gets a copy that may be out of date once the lock is dropped; that is why Release
  // asks for the generation again.
  out = it->second.entry;
  return true;
}

bool ResourceRegistry::Release(std::uint32_t header, std::uint64_t generation, ResourceEntry& out) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(header);
  if (it == entries_.end() || it->second.entry.generation != generation) return false;
  out = it->second.entry;
  // The list node goes before the slot, because the slot holds the iterator to it.
  order_.erase(it->second.position);
  entries_.erase(it);
  ++(out.kind == 1 ? textures_released_ : surfaces_released_);
  if (out.host_surface) --live_host_surfaces_;
  return true;
}

std::uint32_t ResourceRegistry::SampleCount(std::uint32_t header) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(header);
  if (it == entries_.end()) return 0;
  // Argument 3 is r6 at creation, the multisample type: 2 means four samples, 1 means two,
  // anything else one. A result of 0 means the header is not registered.
  switch (it->second.entry.args[3]) {
    case 2:
      return 4;
    case 1:
      return 2;
    default:
      return 1;
  }
}

std::vector<std::uint32_t> ResourceRegistry::HeadersOfKind(std::uint32_t kind) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> headers;
  for (const std::uint32_t header : order_) {
    // List and map change together under the mutex, so at() finds each listed header, and the
    // result is in creation order.
    if (entries_.at(header).entry.kind == kind) headers.push_back(header);
  }
  return headers;
}

std::size_t ResourceRegistry::LiveCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string ResourceRegistry::Stats() const {
  std::lock_guard lock(mutex_);
  return fmt::format(
      "\"live\":{},\"textures_created\":{},\"surfaces_created\":{},\"textures_released\":{},"
      "\"surfaces_released\":{},\"live_host_surfaces\":{}",
      entries_.size(), textures_created_, surfaces_created_, textures_released_, surfaces_released_,
      live_host_surfaces_);
}

std::uint64_t TextureLockRegistry::NoteLock(std::uint32_t header) {
  std::lock_guard lock(mutex_);
  ++total_locks_;
  // Returns the count with this lock included. Forget drops the per-header count but leaves the
  // total.
  return ++lock_counts_[header];
}

bool TextureLockRegistry::IsResolved(std::uint32_t header) const {
  std::lock_guard lock(mutex_);
  return resolved_headers_.contains(header);
}

// The version moves when a header is newly resolved or a base passes to another header; resolving
// the same pair again leaves it alone. If B resolves to A's base, the base now names B while A
// keeps its own resolved mark.
void TextureLockRegistry::NoteResolved(std::uint32_t header, std::uint32_t base) {
  std::lock_guard lock(mutex_);
  bool changed = resolved_headers_.insert(header).second;
  const auto [it, inserted] = resolved_bases_.try_emplace(base, header);
  if (inserted) {
    changed = true;
  } else if (it->second != header) {
    it->second = header;
    changed = true;
  }
  if (changed) version_.fetch_add(1, std::memory_order_acq_rel);
}

std::uint32_t TextureLockRegistry::ResolvedHeaderAt(std::uint32_t base) const {
  std::lock_guard lock(mutex_);
  const auto it = resolved_bases_.find(base);
  // 0 stands for a base with no resolved header.
  return it == resolved_bases_.end() ? 0 : it->second;
}

std::uint64_t TextureLockRegistry::LockCount(std::uint32_t header) const {
  std::lock_guard lock(mutex_);
  const auto it = lock_counts_.find(header);
  return it == lock_counts_.end() ? 0 : it->second;
}

std::uint64_t TextureLockRegistry::ForgetCount(std::uint32_t header) const {
  std::lock_guard lock(mutex_);
  const auto it = forget_counts_.find(header);
  return it == forget_counts_.end() ? 0 : it->second;
}

void TextureLockRegistry::Forget(std::uint32_t header) {
  std::lock_guard lock(mutex_);
  // This count is never erased, so a header address the title uses again can be told from its
  // earlier life.
  ++forget_counts_[header];
  // The version moves before the bases are erased, but a reader who sees it must wait for the
  // mutex to look one up and so finds the finished state.
  if (resolved_headers_.erase(header) != 0) version_.fetch_add(1, std::memory_order_acq_rel);
  lock_counts_.erase(header);
  // A base that another header has since taken over stays.
  std::erase_if(resolved_bases_, [header](const auto& item) { return item.second == header; });
}

std::uint64_t TextureLockRegistry::TotalLocks() const {
  std::lock_guard lock(mutex_);
  return total_locks_;
}

std::string TextureLockRegistry::Stats() const {
  std::lock_guard lock(mutex_);
  return fmt::format("\"texture_locks\":{},\"locked_headers\":{},\"resolved_headers\":{}", total_locks_,
                     lock_counts_.size(), resolved_headers_.size());
}

ResourceRegistry& Resources() {
  static ResourceRegistry registry;
  return registry;
}

TextureLockRegistry& TextureLocks() {
  static TextureLockRegistry registry;
  return registry;
}

// The two locks are taken one after the other, so the halves may be from slightly different
// moments.
std::string ResourceCounts() { return Resources().Stats() + "," + TextureLocks().Stats(); }

std::optional<std::string_view> GuestFormatField(std::uint32_t d3dformat, std::uint32_t rb_color_info) {
  if ((d3dformat & 0x3F) != 6) return "D3DFORMAT.texture_format";
  // Four two-bit sign fields fill bits 9 to 16. A 3 in one of them is looked for first, to name
  // gamma before the general sign case: 0x606 gives sign_gamma, 0x206 gives sign.
  for (int shift = 9; shift <= 15; shift += 2) {
    if (((d3dformat >> shift) & 3) == 3) return "D3DFORMAT.sign_gamma";
  }
  if ((d3dformat & 0x1FE00) != 0) return "D3DFORMAT.sign";
  if ((d3dformat >> 17) & 1) return "D3DFORMAT.num_format";
  // Bits 16 to 19 hold the render target's format, of which 0 is covered, and bits 20 to 25 an
  // exponent bias that must be 0.
  const std::uint32_t color_format = (rb_color_info >> 16) & 0xF;
  if (color_format == 1) return "RB_COLOR_INFO.color_format_gamma";
  if (color_format != 0) return "RB_COLOR_INFO.color_format";
  if ((rb_color_info >> 20) & 0x3F) return "RB_COLOR_INFO.color_exp_bias";
  return std::nullopt;
}

// Dropping the lowest bit lets one test match both 24-bit depth formats, 22 and 23, since each
// halves to 11.
bool IsDepthFormat(std::uint32_t d3dformat) { return ((d3dformat >> 1) & 0x1F) == 11; }

}  // namespace gpu

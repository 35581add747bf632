/*
 * Keeps host-order copies of the shader constants and turns the changed groups into the requests a
 * draw carries. Update swaps the dirty groups, compares them with the copy and sets pending bits;
 * TakeRequest drains those bits into a delta or a whole image, and Restore puts them back. A carry
 * can hold bytes already taken until a later draw merges them. The shadows and carries are plain
 * statics without a lock, so the callers have to keep the calls on one of them in order.
 */
#include "gpu/d3d/constant_shadow.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "gpu/d3d/render_state.h"
#include "gpu/host/measurement.h"
#include "vantor/byte_order.h"

namespace gpu {
namespace {

constexpr std::uint64_t kAllGroups = ~std::uint64_t{0};

// Group 0 is the top bit, so countl_zero of a mask gives the lowest group number directly. Group
// 33 is bit 30, which lies in the second dirty word.
std::uint64_t GroupBit(std::size_t group) { return std::uint64_t{1} << (63 - group); }

void ReadGroup(const std::uint8_t* guest_group, std::uint8_t* host_group) {
  for (std::size_t word = 0; word < kConstantGroupBytes / 4; ++word) {
    const std::uint32_t value = vantor::load_and_swap<std::uint32_t>(guest_group + 4 * word);
    std::memcpy(host_group + 4 * word, &value, 4);
  }
}

void AppendHalf(StorageBytes& bytes, std::uint16_t value) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
  bytes.insert(bytes.end(), raw, raw + 2);
}

std::uint16_t HalfAt(const StorageBytes& bytes, std::size_t at) {
  std::uint16_t value;
  std::memcpy(&value, bytes.data() + at, 2);
  return value;
}

}  // namespace

ConstantShadowCounters& GlobalConstantShadowCounters() {
  static ConstantShadowCounters counters;
  return counters;
}

void ConstantShadow::Update(const std::uint8_t* guest_constants, std::uint32_t first, std::uint32_t second, bool full) {
  // Until the first fill the copy holds zeros rather than guest data, so that update reads every
  // group whatever the dirty words say.
  const bool whole = full || !filled_;
  if (first == 0 && second == 0 && !whole) return;
  // The first word covers groups 0 to 31 and the second 32 to 63: first = 0x80000000 selects group
  // 0, second = 1 selects group 63.
  std::uint64_t mask = whole ? kAllGroups : (std::uint64_t{first} << 32) | second;
  std::uint64_t changed = 0;
  std::uint64_t read = 0;
  std::uint64_t unchanged = 0;
  alignas(8) std::array<std::uint8_t, kConstantGroupBytes> group_bytes;
  while (mask != 0) {
    const auto group = static_cast<std::size_t>(std::countl_zero(mask));
    mask &= ~GroupBit(group);
    ++read;
    std::uint8_t* shadow_group = constants_.data() + group * kConstantGroupBytes;
    ReadGroup(guest_constants + group * kConstantGroupBytes, group_bytes.data());
    // A group marked dirty but rewritten with the same values stays out of the delta. Both sides
    // are in host order here, so a byte compare is enough.
    if (!filled_ || std::memcmp(shadow_group, group_bytes.data(), kConstantGroupBytes) != 0) {
      std::memcpy(shadow_group, group_bytes.data(), kConstantGroupBytes);
      changed |= GroupBit(group);
    } else {
      ++unchanged;
    }
  }
  if (DiagnosticsRequested()) {
    AddCounter(CounterIndex("constant_refreshes"), 1);
    AddCounter(CounterIndex("constant_groups_read"), read);
    AddCounter(CounterIndex("constant_groups_unchanged"), unchanged);
    if (unchanged == read) AddCounter(CounterIndex("constant_refreshes_unchanged"), 1);
  }
  if (whole || changed != 0) {
    // A whole update marks even the groups that compared equal, so the next request carries the
    // full image. Otherwise bits accumulate over several updates until TakeRequest drains them.
    pending_ |= whole ? kAllGroups : changed;
    filled_ = true;
    ++version_;
    counters_->refreshes.fetch_add(1, std::memory_order_relaxed);
    if (whole) counters_->full_refreshes.fetch_add(1, std::memory_order_relaxed);
  }
}

void ConstantShadow::TakeRequest(bool full, StorageBytes& whole, StorageBytes& delta) {
  whole.clear();
  delta.clear();
  if (!full && pending_ != kAllGroups) {
    const auto groups = static_cast<std::size_t>(std::popcount(pending_));
    // A run starts at a pending group whose predecessor is not pending.
    const auto runs = static_cast<std::size_t>(std::popcount(pending_ & ~(pending_ >> 1)));
    // The reservation is exact. With groups 0, 1 and 5 pending there are two runs, so 2 x 4 header
    // bytes plus 3 x 64 constant bytes make 200.
    delta.reserve(runs * kDeltaHeaderBytes + groups * kConstantGroupBytes);
    for (std::uint64_t rest = pending_; rest != 0;) {
      const int start = std::countl_zero(rest);
      const int length = std::countl_one(rest << start);
      // Headers count constants, not groups. Groups 2 and 3 pending give start 2 and length 2, so
      // the record reads first 8, count 8, followed by 128 bytes.
      AppendHalf(delta, static_cast<std::uint16_t>(4 * start));
      AppendHalf(delta, static_cast<std::uint16_t>(4 * length));
      const std::uint8_t* from = constants_.data() + static_cast<std::size_t>(start) * kConstantGroupBytes;
      delta.insert(delta.end(), from, from + static_cast<std::size_t>(length) * kConstantGroupBytes);
      // A run that reaches group 63 makes start + length 64, and shifting a 64-bit value by 64 is
      // undefined, so that case ends the loop explicitly.
      rest = length + start >= 64 ? 0 : rest & (kAllGroups >> (start + length));
    }
    pending_ = 0;
    if (!delta.empty()) {
      counters_->delta_requests.fetch_add(1, std::memory_order_relaxed);
      counters_->delta_bytes.fetch_add(delta.size(), std::memory_order_relaxed);
    }
    return;
  }
  whole.assign(constants_.begin(), constants_.end());
  pending_ = 0;
  counters_->whole_requests.fetch_add(1, std::memory_order_relaxed);
}

// The saved mask replaces the current one instead of being merged, so it must come back before
// another Update adds bits. delta_bytes has to be the size of the delta taken, or the totals
// drift.
void ConstantShadow::Restore(std::uint64_t pending_before, bool whole, std::uint64_t delta_bytes) {
  pending_ = pending_before;
  if (whole) {
    counters_->whole_requests.fetch_sub(1, std::memory_order_relaxed);
  } else if (delta_bytes != 0) {
    counters_->delta_requests.fetch_sub(1, std::memory_order_relaxed);
    counters_->delta_bytes.fetch_sub(delta_bytes, std::memory_order_relaxed);
  }
}

ConstantShadow& VertexConstantShadow() {
  static ConstantShadow shadow;
  return shadow;
}

ConstantShadow& PixelConstantShadow() {
  static ConstantShadow shadow;
  return shadow;
}

void UpdateConstantShadow(std::uint8_t* base, std::uint32_t guest_constants, std::uint32_t first, std::uint32_t second,
                          bool full, ConstantShadow& shadow) {
  shadow.Update(base + guest_constants, first, second, full);
}

void RestoreConstantShadow(ConstantShadow& shadow, std::uint64_t pending_before, bool whole, std::uint64_t delta_bytes) {
  shadow.Restore(pending_before, whole, delta_bytes);
}

// Only the pending bits change: the next request sends the whole image from the existing copy,
// without rereading guest memory.
void InvalidateConstantShadow() {
  VertexConstantShadow().Invalidate();
  PixelConstantShadow().Invalidate();
}

void ApplyConstantDelta(const StorageBytes& delta, std::uint8_t* image) {
  std::size_t at = 0;
  while (at + kDeltaHeaderBytes <= delta.size()) {
    const std::size_t first = HalfAt(delta, at);
    const std::size_t count = HalfAt(delta, at + 2);
    const std::size_t bytes = count * 16;
    // The limit of 256 constants matches a 4096-byte image, which the caller must supply. Records
    // applied before a rejected one stay applied.
    if (count == 0 || first + count > 256 || at + kDeltaHeaderBytes + bytes > delta.size()) return;
    std::memcpy(image + first * 16, delta.data() + at + kDeltaHeaderBytes, bytes);
    at += kDeltaHeaderBytes + bytes;
  }
}

void ConstantCarry::Merge(StorageBytes& whole, StorageBytes& delta) {
  if (empty()) return;
  if (whole.size() == kConstantImageBytes) {
    // The draw's own whole copy supersedes everything carried.
  } else if (whole_.size() == kConstantImageBytes) {
    // The carried image is older, so the draw's delta is written over it and the newer values win.
    // The result goes out as a whole, which makes the delta redundant.
    ApplyConstantDelta(delta, whole_.data());
    whole = std::move(whole_);
    delta.clear();
  } else if (!delta_.empty()) {
    // Records are applied in order, so the older ones must come first for the draw's values to win
    // where both name the same constants.
    delta_.insert(delta_.end(), delta.begin(), delta.end());
    delta = std::move(delta_);
  }
  Clear();
}

void ConstantCarry::Keep(StorageBytes& whole, StorageBytes& delta) {
  whole_ = std::move(whole);
  delta_ = std::move(delta);
  // A moved-from container need not be empty, so both are cleared explicitly to leave the caller
  // with no request.
  whole.clear();
  delta.clear();
}

void ConstantCarry::Clear() {
  whole_.clear();
  delta_.clear();
}

ConstantCarry& VertexConstantCarry() {
  static ConstantCarry carry;
  return carry;
}

ConstantCarry& PixelConstantCarry() {
  static ConstantCarry carry;
  return carry;
}

std::string StateShadowCounts() {
  // The counters are loaded one by one, so figures read while draws are running may not belong to
  // the same instant.
  const ConstantShadowCounters& counters = GlobalConstantShadowCounters();
  const RenderStateCacheCounts state = RenderStateCacheTotals();
  return fmt::format(
      "\"constant_refreshes\":{},\"constant_full_refreshes\":{},\"constant_versions\":[{},{}],\"state_refreshes\":{},"
      "\"state_reuses\":{},\"constant_whole_requests\":{},\"constant_delta_requests\":{},\"constant_delta_bytes\":{}",
      counters.refreshes.load(), counters.full_refreshes.load(), VertexConstantShadow().version(),
      PixelConstantShadow().version(), state.misses, state.hits, counters.whole_requests.load(),
      counters.delta_requests.load(), counters.delta_bytes.load());
}

}  // namespace gpu

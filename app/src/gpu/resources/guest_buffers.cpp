/*
 * Decides for each vertex or index range whether a draw gets a copy of its bytes or a reference to
 * a host buffer. BindGuestBuffer finds the range's entry through a per-thread cache in front of
 * the shared registry, then refreshes a hosted range, hosts a new one outside the ring ranges, or
 * watches its hash over several swaps. Ranges that keep changing become dynamic and are copied
 * inline. Entries leave through Sweep when idle or Forget when their address is given up; their
 * host keys wait in a graveyard until Sweep posts the release to the engine.
 */
#include "gpu/resources/guest_buffers.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>

#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/measurement.h"
#include "gpu/host/renderer_selection.h"
#include "vantor/byte_order.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

constexpr std::uint32_t kLargestRange = 0x4000000;  // 64 MiB
constexpr std::uint32_t kProbationHashBytes = 65536;
constexpr std::uint32_t kSlots = 1024;
constexpr std::uint64_t kIdleSwaps = 16;
// Order matters: ReadRingRanges masks entries 0 and 3 differently from the others and needs both
// for a valid result.
constexpr std::array<std::uint32_t, 6> kRingPointers = {0x82C218C8, 0x82C218D4, 0x82C218D8,
                                                        0x82C21904, 0x82C21910, 0x82C21914};

// A thread's direct-mapped cache of registry entries, which spares most repeated binds the
// registry lock. It is valid for one registry generation only.
struct ThreadSlots {
  struct Slot {
    BufferKey key;
    std::shared_ptr<BufferEntry> entry;
  };
  std::unique_ptr<std::array<Slot, kSlots>> slots;
  std::uint64_t generation = 0;
};

std::uint32_t RoundUpPage(std::uint32_t bytes) {
  // Added in 64 bits so that a count near 4 GiB does not wrap before the division; 4097 gives 8192
  // and 0 stays 0.
  return static_cast<std::uint32_t>((std::uint64_t{bytes} + 4095) / 4096 * 4096);
}

// The length a new or grown hosting takes.
std::uint32_t HostLength(const BufferEntry& entry, std::uint32_t needed, std::uint32_t grow_from) {
  // An index range is hosted whole. A vertex range takes the larger of the page-rounded need and
  // twice its old length, capped at the range: a need of 10000 over 8192 hosted bytes gives
  // max(12288, 16384) = 16384. Doubling keeps slowly rising needs from growing the buffer at each
  // draw.
  if (entry.key.index) return entry.key.size;
  const std::uint64_t wanted = std::max<std::uint64_t>(RoundUpPage(needed), 2ull * grow_from);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(entry.key.size, wanted));
}

bool AnswerHosted(const BufferEntry& entry, BufferBinding& binding) {
  ++BufferStatistics().hosted_binds;
  binding.hosted = true;
  binding.host_key = entry.host_key;
  binding.offset = 0;
  binding.size = entry.hosted_bytes;
  binding.max_index = entry.max_index;
  // Drops inline bytes that a reused binding may still hold from an earlier bind.
  binding.bytes.clear();
  return true;
}

bool Diagnostics() {
  static const bool on = DiagnosticsRequested();
  return on;
}

bool Unreadable(std::string& reason) {
  ++BufferStatistics().reads_failed;
  reason = "buffer-range-unreadable";
  return false;
}

std::atomic<std::uint64_t> swap_copied_bytes{0};

}  // namespace

std::uint64_t HashBufferKey(const BufferKey& key) {
  std::uint64_t h =
      std::uint64_t{key.address} * 0x9E3779B97F4A7C15ull ^ std::uint64_t{key.size} * 0xC2B2AE3D27D4EB4Full ^
      (std::uint64_t{key.endian} << 56 | std::uint64_t{key.index} << 58 | std::uint64_t{key.index32} << 59);
  // The flags enter at the top bits while AcquireBufferEntry picks its slot from the lowest ten,
  // so these shifts are needed to carry high bits down.
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h;
}

std::shared_ptr<BufferEntry> BufferRegistry::Acquire(const BufferKey& key) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[key];
  if (!entry) {
    entry = std::make_shared<BufferEntry>();
    entry->key = key;
    ++created_;
  }
  return entry;
}

void BufferRegistry::Sweep(std::uint64_t swap) {
  std::vector<std::uint64_t> keys;
  {
    std::lock_guard lock(mutex_);
    // Eviction scans the map only on every fourth swap, but the graveyard is emptied on each call.
    if (swap % 4 == 0) {
      const std::size_t removed = std::erase_if(entries_, [&](const auto& item) {
        const BufferEntry& entry = *item.second;
        // Written as a sum because `swap - last_use` would wrap if the entry were newer than
        // `swap`. An entry last used at swap 100 survives the scan at 116 and goes at 120.
        if (entry.last_use + kIdleSwaps >= swap) return false;
        if (entry.hosted) {
          graveyard_.push_back(entry.host_key);
          --BufferStatistics().hosted_live;
        }
        return true;
      });
      evicted_ += removed;
      // Makes each thread clear its slots at its next lookup; otherwise a cached entry would go on
      // naming a host buffer queued for release.
      if (removed != 0) generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    keys.swap(graveyard_);
    released_ += keys.size();
  }
  if (keys.empty()) return;
  if (Dispatcher* dispatcher = host::ActiveDispatcher()) {
    // Posted after the lock is released, so the registry is not held during the dispatcher call.
    dispatcher->Post([keys = std::move(keys)](Engine& engine, std::string& report) {
      return ReleaseBufferKeys(engine, keys, report);
    });
  }
}

std::uint64_t BufferRegistry::Forget(std::uint32_t address) {
  std::lock_guard lock(mutex_);
  // Matches the address alone, so entries of every size, byte order and kind at that address go
  // together.
  const std::size_t removed = std::erase_if(entries_, [&](const auto& item) {
    if (item.first.address != address) return false;
    if (item.second->hosted) {
      graveyard_.push_back(item.second->host_key);
      --BufferStatistics().hosted_live;
    }
    return true;
  });
  if (removed != 0) generation_.fetch_add(1, std::memory_order_acq_rel);
  forgotten_ += removed;
  return removed;
}

void BufferRegistry::Bury(std::uint64_t host_key) {
  std::lock_guard lock(mutex_);
  graveyard_.push_back(host_key);
}

std::string BufferRegistry::Stats() const {
  std::lock_guard lock(mutex_);
  std::uint64_t hosted = 0, hosted_bytes = 0, probation = 0, dynamic = 0;
  for (const auto& [key, entry] : entries_) {
    if (entry->hosted) {
      ++hosted;
      hosted_bytes += entry->hosted_bytes;
    }
    if (entry->dynamic) ++dynamic;
    if (!entry->hosted && !entry->dynamic) ++probation;
  }
  return fmt::format(R"("entries":{},"hosted":{},"hosted_bytes":{},"probation":{},"dynamic":{},"created":{},)"
                     R"("forgotten":{},"evicted":{},"released":{},"graveyard":{})",
                     entries_.size(), hosted, hosted_bytes, probation, dynamic, created_, forgotten_,
                     evicted_, released_, graveyard_.size());
}

BufferRegistry& Buffers() {
  static BufferRegistry registry;
  return registry;
}

BufferCounters& BufferStatistics() {
  static BufferCounters counters;
  return counters;
}

std::shared_ptr<BufferEntry> AcquireBufferEntry(const BufferKey& key) {
  thread_local ThreadSlots slots;
  if (!slots.slots) slots.slots = std::make_unique<std::array<ThreadSlots::Slot, kSlots>>();
  // Read before any Acquire below: if entries are removed in between, the next lookup sees a newer
  // generation and clears the slots.
  const std::uint64_t generation = Buffers().Generation();
  if (slots.generation != generation) {
    for (auto& slot : *slots.slots) slot = {};
    slots.generation = generation;
  }
  auto& slot = (*slots.slots)[HashBufferKey(key) & (kSlots - 1)];
  // Different keys can share a slot, so the whole key is compared. Replacing a slot drops only
  // this thread's reference; the registry keeps the entry.
  if (!slot.entry || !(slot.key == key)) {
    slot.key = key;
    slot.entry = Buffers().Acquire(key);
  }
  return slot.entry;
}

namespace {
struct RingCache {
  std::mutex mutex;
  // No swap number in normal use equals this, so the first call reads the guest.
  std::uint64_t read_swap = ~0ull;
  RingRanges ranges;
};
RingCache& Rings() {
  static RingCache cache;
  return cache;
}
}  // namespace

RingRanges ReadRingRanges(std::uint8_t* /*base*/, std::uint64_t swap) {
  RingCache& cache = Rings();
  std::lock_guard lock(cache.mutex);
  if (cache.read_swap == swap) return cache.ranges;
  RingRanges ranges;
  for (std::size_t i = 0; i < kRingPointers.size(); ++i) {
    std::uint32_t object = 0, address = 0, size = 0;
    // An unreadable or null pointer leaves the pair at zero, and the overlap test ignores a ring
    // of size 0.
    if (!host::ReadGuestWord(kRingPointers[i], object) || object == 0) continue;
    if (!host::ReadGuestWord(object + 24, address) || !host::ReadGuestWord(object + 28, size)) continue;
    const bool aligned = i == 0 || i == 3;
    const std::uint32_t physical =
        (address & (aligned ? 0x1FFFFFFCu : 0x1FFFFFFFu)) + (address >= 0xE0000000 ? 0x1000 : 0);
    ranges.rings[i] = {physical, aligned ? size & 0x03FFFFFC : size};
  }
  ranges.valid = ranges.rings[0].second != 0 && ranges.rings[3].second != 0;
  // Set even when the ranges are not valid, so a failed read is not tried again until another
  // swap.
  cache.read_swap = swap;
  cache.ranges = ranges;
  return ranges;
}

bool BindGuestBuffer(std::uint8_t* base, const BufferKey& key, std::uint32_t needed, std::uint64_t swap,
                     BufferBinding& binding, std::string& reason) {
  BufferCounters& counts = BufferStatistics();
  ++counts.binds;
  // Checked before the lookup, so a refused range never creates a registry entry.
  if (key.size == 0 || key.size > kLargestRange || key.size < needed) {
    reason = "buffer-range-size";
    return false;
  }
  const std::shared_ptr<BufferEntry> shared = AcquireBufferEntry(key);
  BufferEntry& entry = *shared;
  entry.last_use = swap;
  ++entry.binds;

  if (entry.hosted) {
    bool demoted = false;
    if (!RefreshHostedBuffer(base, entry, reason, demoted)) return false;
    // A demoted entry skips the hosted answer and continues with the code below, so the draw can
    // still be served in this call.
    if (!demoted) {
      if (needed > entry.hosted_bytes &&
          !HostBuffer(base, entry, HostLength(entry, needed, entry.hosted_bytes), reason)) {
        return false;
      }
      return AnswerHosted(entry, binding);
    }
  } else if (!entry.dynamic && entry.hash_reads == 0) {
    // Reached only before the first probation hash. Without valid rings the range goes on to the
    // hash below.
    const RingRanges rings = ReadRingRanges(base, swap);
    if (rings.valid) {
      // Ends are computed in 64 bits and are exclusive: a ring that stops exactly at `start` does
      // not overlap.
      const std::uint64_t start = key.address, end = start + key.size;
      const bool overlaps = std::any_of(rings.rings.begin(), rings.rings.end(), [&](const auto& ring) {
        return ring.second != 0 && ring.first < end && start < std::uint64_t{ring.first} + ring.second;
      });
      if (overlaps) {
        entry.dynamic = 1;
        ++counts.ring_marks;
      } else {
        if (!HostBuffer(base, entry, HostLength(entry, needed, 0), reason)) return false;
        ++counts.first_sight_hosts;
        return AnswerHosted(entry, binding);
      }
    }
  }

  // At most one hash is stored per swap, so a match compares contents from different swaps;
  // further binds in the same swap take the inline copy.
  if (!entry.hosted && !entry.dynamic && entry.hash_swap != swap) {
    const std::uint32_t length = std::min(key.size, kProbationHashBytes);
    std::vector<std::uint8_t> bytes;
    if (!ReadGuestRange(base, key, 0, length, bytes)) return Unreadable(reason);
    ++counts.hash_reads;
    counts.hash_bytes += length;
    const std::uint64_t h = XXH64(bytes.data(), bytes.size(), key.size);
    if (entry.hash_reads != 0 && h == entry.content_hash) {
      if (!HostBuffer(base, entry, HostLength(entry, needed, 0), reason)) return false;
      return AnswerHosted(entry, binding);
    }
    // The first read only stores its hash. Contents A, B, B on three swaps host the range at the
    // third; A, B, C count two changes and make it dynamic there.
    if (entry.hash_reads != 0 && ++entry.hash_changes >= 2 && !entry.dynamic) {
      entry.dynamic = 1;
      ++counts.dynamic_marks;
    }
    entry.content_hash = h;
    entry.hash_swap = swap;
    ++entry.hash_reads;
    // The hash read already covers the whole of such an index range, so its bytes serve the draw
    // without a second read. MaxIndex must run before they are moved into the binding.
    if (key.index && key.size <= kProbationHashBytes) {
      binding.hosted = false;
      binding.host_key = 0;
      binding.offset = 0;
      binding.max_index = MaxIndex(bytes, key.index32);
      binding.size = key.size;
      binding.bytes = std::move(bytes);
      ++counts.probation_reads;
      counts.probation_bytes += key.size;
      if (Diagnostics()) AddCounter(kCounterBufferInlineBytes, key.size);
      return true;
    }
  }

  binding.hosted = false;
  binding.host_key = 0;
  binding.offset = 0;
  // Only the bytes this draw needs are copied, and the largest index is taken from those alone.
  if (!ReadGuestRange(base, key, 0, needed, binding.bytes)) return Unreadable(reason);
  binding.max_index = key.index ? MaxIndex(binding.bytes, key.index32) : 0;
  binding.size = needed;
  ++counts.probation_reads;
  counts.probation_bytes += needed;
  if (Diagnostics()) swap_copied_bytes += needed;
  return true;
}

void SweepBuffers(std::uint64_t swap) { Buffers().Sweep(swap); }

std::uint64_t ForgetBufferHeader(std::uint8_t* base, std::uint32_t header) {
  const std::uint32_t common = vantor::load_and_swap<std::uint32_t>(base + header);
  const std::uint32_t type = common & 0xF;
  if (type != 1 && type != 2) return 0;
  const std::uint32_t a = vantor::load_and_swap<std::uint32_t>(base + header + 24) & 0xFFFFFFFC;
  if (a == 0) return 0;
  // Must give the same physical form that the buffer keys use, since Forget compares addresses
  // exactly.
  const std::uint32_t physical = (a & 0x1FFFFFFC) + (a >= 0xE0000000 ? 0x1000 : 0);
  Dispatcher* dispatcher = host::ActiveDispatcher();
  if (dispatcher == nullptr || !dispatcher->DeferredTranslation() || dispatcher->OnTranslationThread()) {
    return Buffers().Forget(physical);
  }
  // Off the translation thread, with translation deferred, the removal is queued as work. The 0
  // returned then means the count is not known yet.
  dispatcher->PostWork([physical] { Buffers().Forget(physical); });
  return 0;
}

std::string BufferCounts() {
  const BufferCounters& counts = BufferStatistics();
  std::string body = Buffers().Stats();
#define QUENMARK_BUFFER_COUNTER_TEXT(name) body += fmt::format(",\"" #name "\":{}", counts.name.load());
  QUENMARK_BUFFER_COUNTERS(QUENMARK_BUFFER_COUNTER_TEXT)
#undef QUENMARK_BUFFER_COUNTER_TEXT
  RingRanges rings;
  {
    // Copies the last cached ranges under the lock and formats them outside it; the guest is not
    // read here.
    std::lock_guard lock(Rings().mutex);
    rings = Rings().ranges;
  }
  body += ",\"rings\":[";
  for (std::size_t i = 0; i < rings.rings.size(); ++i) {
    body += fmt::format("{}[{},{}]", i ? "," : "", rings.rings[i].first, rings.rings[i].second);
  }
  return body + "]";
}

bool ReleaseBufferKeys(Engine& engine, const std::vector<std::uint64_t>& keys, std::string& report) {
  for (const std::uint64_t key : keys) {
    // The first failure ends the loop, leaving the later keys unreleased and the engine's report
    // in place.
    if (!engine.ReleaseBuffer(key, report)) return false;
  }
  report = fmt::format(R"({{"released":{}}})", keys.size());
  return true;
}

// Reads and resets in one atomic step, so bytes added by another thread meanwhile count towards
// the next call.
std::uint64_t TakeSwapCopiedBytes() { return swap_copied_bytes.exchange(0); }

}  // namespace gpu

/*
 * Keeps one process-wide table of guest textures, in which entries for different layouts of a base
 * share that base's slot. The registry mutex guards the maps and tallies, and each slot's own
 * mutex guards the contents it records; the code here does not hold both at once. A release goes
 * first to the engine, for the host textures, and then to the registry's records, so a failed
 * engine release leaves the records in place. The sweep for freed guest memory feeds the same
 * release path, and the remaining functions report lookups and counts.
 */
#include "gpu/resources/texture_registry.h"

#include <fmt/format.h>

#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/measurement.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

// The setting is read once, on the first call, so a later change to it has no effect here.
void Count(const char* name) {
  static const bool on = DiagnosticsRequested();
  if (on) AddCounter(CounterIndex(name), 1);
}

}  // namespace

TextureRegistry& Textures() {
  static TextureRegistry registry;
  return registry;
}

TextureCounters& TextureTotals() {
  static TextureCounters counters;
  return counters;
}

std::shared_ptr<TextureEntry> TextureRegistry::FindOrCreate(const TextureBinding& binding,
                                                            const TextureRanges& ranges, bool from_header) {
  std::lock_guard lock(mutex_);
  // For a new key this inserts a null pointer, which the code below fills through the reference
  // while the lock is still held, so other callers do not see it null.
  std::shared_ptr<TextureEntry>& entry = entries_[{binding.key, binding.layout_fingerprint}];
  // A known layout comes back as first registered: the ranges and from_header passed now are
  // ignored and no tally moves.
  if (entry) return entry;
  entry = std::make_shared<TextureEntry>();
  entry->binding = binding;
  entry->binding.subresources.clear();
  entry->binding.version = 0;
  entry->ranges = ranges;
  entry->from_header = from_header ? 1 : 0;
  // A second layout of the same base gets the slot that is already there, so uploads of both
  // layouts serialise on one mutex.
  std::shared_ptr<TextureSlot>& slot = slots_[binding.key];
  if (!slot) slot = std::make_shared<TextureSlot>();
  entry->slot = slot;
  ++(from_header ? from_headers_ : from_bindings_);
  Count("textures_registered");
  // The erase succeeds just once per forgotten base: a base forgotten and then registered with
  // three layouts counts as one recreation.
  if (forgotten_bases_set_.erase(binding.key) != 0) {
    ++recreated_;
    Count("textures_recreated");
  }
  return entry;
}

std::shared_ptr<TextureSlot> TextureRegistry::SlotOf(std::uint32_t base) const {
  std::lock_guard lock(mutex_);
  const auto found = slots_.find(base);
  return found == slots_.end() ? nullptr : found->second;
}

std::shared_ptr<TextureEntry> TextureRegistry::FindEntry(std::uint32_t base, std::uint64_t layout_key) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find({base, layout_key});
  return found == entries_.end() ? nullptr : found->second;
}

// Drops the entries of the base in every layout along with its slot. Callers that still hold an
// entry or the slot keep them alive through their shared pointers, so the slot is returned for its
// contents to be cleared once the registry lock is gone.
std::shared_ptr<TextureSlot> TextureRegistry::ForgetBase(std::uint32_t base) {
  std::lock_guard lock(mutex_);
  forgotten_ += std::erase_if(entries_, [base](const auto& item) { return item.first.base == base; });
  const auto found = slots_.find(base);
  if (found == slots_.end()) return nullptr;
  std::shared_ptr<TextureSlot> slot = std::move(found->second);
  slots_.erase(found);
  // Reached only when the base had a slot, so forgetting an unknown base does not invalidate
  // cached bindings.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  forgotten_bases_set_.insert(base);
  ++forgotten_bases_;
  Count("textures_forgotten");
  return slot;
}

// Returns a copy, so a caller can walk it and forget bases meanwhile without holding the registry
// lock.
std::vector<std::pair<std::uint32_t, std::shared_ptr<TextureSlot>>> TextureRegistry::Slots() const {
  std::lock_guard lock(mutex_);
  return {slots_.begin(), slots_.end()};
}

std::string TextureRegistry::Describe() const {
  std::lock_guard lock(mutex_);
  return fmt::format(
      R"("entries":{},"bases":{},"from_headers":{},"from_bindings":{},"forgotten":{},"generation":{},)"
      R"("forgotten_bases":{},"recreated":{})",
      entries_.size(), slots_.size(), from_headers_, from_bindings_, forgotten_, generation_.load(),
      forgotten_bases_, recreated_);
}

// The middle figure counts creations, so it does not fall when entries are forgotten.
std::array<std::uint64_t, 3> TextureRegistry::Totals() const {
  std::lock_guard lock(mutex_);
  return {slots_.size(), from_headers_ + from_bindings_, forgotten_bases_};
}

// Works in two passes: the engine releases the bases that hold contents, then the registry forgets
// all of the given ones. Unknown bases are skipped, and an empty list succeeds.
bool ReleaseTextureBases(const std::vector<std::uint32_t>& bases, std::string& why) {
  std::vector<std::uint32_t> hosted;
  for (const std::uint32_t base : bases) {
    const std::shared_ptr<TextureSlot> slot = Textures().SlotOf(base);
    if (!slot) continue;
    std::lock_guard lock(slot->mutex);
    // A key of 0 means nothing was uploaded through this slot, so the engine need not be asked
    // about it.
    if (slot->key != 0) hosted.push_back(base);
  }
  if (!hosted.empty()) {
    Dispatcher* dispatcher = host::ActiveDispatcher();
    if (dispatcher == nullptr) return false;
    const bool released = dispatcher->Run(
        [&hosted](Engine& engine, std::string& out) {
          for (const std::uint32_t base : hosted) {
            if (!engine.ReleaseSampled(base, out)) return false;
          }
          return true;
        },
        why);
    if (!released) return false;
  }
  for (const std::uint32_t base : bases) {
    const std::shared_ptr<TextureSlot> slot = Textures().ForgetBase(base);
    if (!slot) continue;
    std::lock_guard lock(slot->mutex);
    // An entry still held elsewhere points at this slot; with the key at 0, UploadTexture no
    // longer takes the old contents as current.
    slot->key = slot->version = 0;
    slot->published_key.store(0);
    slot->published_version.store(0);
  }
  return true;
}

bool ReleaseTextureBase(std::uint32_t base, std::string& why) { return ReleaseTextureBases({base}, why); }

bool ReleaseFreedTextureBases(std::string& why) {
  const auto* state = vantor::runtime::ThreadState::Get();
  vantor::memory::Memory* memory = state != nullptr ? state->memory() : host::RendererMemory();
  vantor::memory::BaseHeap* heap = memory != nullptr ? memory->GetPhysicalHeap() : nullptr;
  if (heap == nullptr) return true;
  std::vector<std::uint32_t> freed;
  for (const auto& [base, slot] : Textures().Slots()) {
    // Bases above the 512 MiB range (0x20000000 and up) are left out of the sweep.
    if (base > 0x1FFFFFFFu) continue;
    vantor::memory::HeapAllocationInfo info;
    if (heap->QueryRegionInfo(base, &info) && (info.state & vantor::memory::kMemoryStateCommitted) != 0) {
      slot->committed.store(1);
    } else if (slot->committed.load() != 0) {
      // A base counts as freed only if an earlier sweep saw it committed; one that never was stays
      // registered.
      freed.push_back(base);
    }
  }
  if (freed.empty()) return true;
  const bool ok = ReleaseTextureBases(freed, why);
  if (ok) TextureTotals().freed_bases.fetch_add(freed.size());
  return ok;
}

// Reads the published copies instead of key and version, so it does not wait for an upload that
// holds the slot mutex. Both outputs are 0 for an unknown base.
bool FindTextureBase(std::uint32_t base, std::uint64_t& key, std::uint64_t& version) {
  key = version = 0;
  const std::shared_ptr<TextureSlot> slot = Textures().SlotOf(base);
  if (!slot) return false;
  key = slot->published_key.load();
  version = slot->published_version.load();
  return key != 0;
}

std::array<std::uint64_t, 3> TextureRegistryTotals() { return Textures().Totals(); }

// The result is a run of JSON members without the enclosing braces; the second part opens with a
// comma because it continues the text from Describe.
std::string TextureCounts() {
  const TextureCounters& c = TextureTotals();
  const FetchCounters fetch = FetchShadowCounters();
  const WatchTotals watch = WatchCounters();
  return Textures().Describe() +
         fmt::format(
             R"(,"uploads":{},"reads":{},"upload_bytes":{},"binding_translations":{},"binding_reuses":{},)"
             R"("binding_cached":{},"header_hits":{},"header_registrations":{},"header_uncovered":{},"unlocks":{},)"
             R"("unlock_uploads":{},"unlock_uncovered":{},"verifies":{},"freed_bases":{},)"
             R"("fetch":{{"refreshes":{},"full":{},"slot_changes":{}}},)"
             R"("watch":{{"epoch":{},"notifications":{},"notified_pages":{},"unlock_ranges":{},"armed_ranges":{}}})",
             c.uploads.load(), c.reads.load(), c.upload_bytes.load(), c.binding_translations.load(),
             c.binding_reuses.load(), c.binding_cached.load(), c.header_hits.load(), c.header_registrations.load(),
             c.header_uncovered.load(), c.unlocks.load(), c.unlock_uploads.load(), c.unlock_uncovered.load(),
             c.verifies.load(), c.freed_bases.load(), fetch.refreshes, fetch.full, fetch.slot_changes, watch.epoch,
             watch.notifications, watch.notified_pages, c.unlock_ranges.load(), watch.armed_ranges);
}

}  // namespace gpu

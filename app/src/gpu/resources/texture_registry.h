#pragma once
// The guest textures the renderer has seen: one entry per (guest base, layout
// key) with its footprint and the state of its last upload, and one slot per
// base for the single host texture of that base, which records whose contents
// it holds and serialises uploads to it. Forgetting a base releases its host
// texture and moves the generation, which every cached binding checks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gpu/resources/texture_layout.h"

namespace gpu {

struct TextureSlot {
  std::mutex mutex;
  std::uint64_t key = 0;  // layout key of the contents held; 0 for none
  std::uint64_t version = 0;
  std::atomic<std::uint64_t> published_key{0};
  std::atomic<std::uint64_t> published_version{0};
  std::atomic<std::uint8_t> committed{0};
};

struct TextureEntry {
  TextureBinding binding;  // no level data, version 0
  TextureRanges ranges;
  std::shared_ptr<TextureSlot> slot;
  std::atomic<std::uint64_t> posted_version{0};
  std::atomic<std::uint64_t> epoch_seen{0};
  std::atomic<std::uint64_t> coarse_sum{0};
  std::uint64_t fine_sum = 0;
  std::uint64_t content_hash = 0;
  std::uint8_t from_header = 0;
  std::atomic<std::uint8_t> bound{0};
};

class TextureRegistry {
 public:
  std::shared_ptr<TextureEntry> FindOrCreate(const TextureBinding& binding, const TextureRanges& ranges,
                                             bool from_header);
  std::shared_ptr<TextureSlot> SlotOf(std::uint32_t base) const;
  std::shared_ptr<TextureEntry> FindEntry(std::uint32_t base, std::uint64_t layout_key) const;
  std::shared_ptr<TextureSlot> ForgetBase(std::uint32_t base);
  std::vector<std::pair<std::uint32_t, std::shared_ptr<TextureSlot>>> Slots() const;
  std::string Describe() const;
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // Slots, entries created, bases forgotten.
  std::array<std::uint64_t, 3> Totals() const;

 private:
  struct EntryKey {
    std::uint32_t base;
    std::uint64_t layout;
    bool operator==(const EntryKey&) const = default;
  };
  struct EntryHash {
    std::size_t operator()(const EntryKey& key) const {
      return static_cast<std::size_t>((key.base * 0x9E3779B97F4A7C15ull) ^ key.layout);
    }
  };
  mutable std::mutex mutex_;
  std::unordered_map<EntryKey, std::shared_ptr<TextureEntry>, EntryHash> entries_;
  std::unordered_map<std::uint32_t, std::shared_ptr<TextureSlot>> slots_;
  std::unordered_set<std::uint32_t> forgotten_bases_set_;
  std::atomic<std::uint64_t> generation_{1};
  std::uint64_t from_headers_ = 0;
  std::uint64_t from_bindings_ = 0;
  std::uint64_t forgotten_ = 0;
  std::uint64_t forgotten_bases_ = 0;
  std::uint64_t recreated_ = 0;
};

TextureRegistry& Textures();

// Releases the host textures of the bases on the engine and forgets them.
bool ReleaseTextureBases(const std::vector<std::uint32_t>& bases, std::string& why);
bool ReleaseTextureBase(std::uint32_t base, std::string& why);
// The sweep of bases whose guest pages were freed after being seen committed.
bool ReleaseFreedTextureBases(std::string& why);
bool FindTextureBase(std::uint32_t base, std::uint64_t& key, std::uint64_t& version);
std::array<std::uint64_t, 3> TextureRegistryTotals();
// The body of "native-d3d-textures".
std::string TextureCounts();

// Counters the binding and upload code feed into the texture counts.
struct TextureCounters {
  std::atomic<std::uint64_t> uploads{0}, reads{0}, upload_bytes{0};
  std::atomic<std::uint64_t> binding_translations{0}, binding_reuses{0}, binding_cached{0}, header_hits{0},
      verifies{0};
  std::atomic<std::uint64_t> header_registrations{0}, header_uncovered{0};
  std::atomic<std::uint64_t> unlocks{0}, unlock_uploads{0}, unlock_uncovered{0}, unlock_ranges{0};
  std::atomic<std::uint64_t> freed_bases{0};
};
TextureCounters& TextureTotals();

}  // namespace gpu

/*
 * Turns a sampled fetch constant into the TextureBinding of a draw while avoiding repeated layout
 * work. A translation first tries the register's cache entry, then a memo shared by the registers,
 * and only then decodes the constant and asks the texture registry for an entry. Results and
 * refusals are both remembered, and they are dropped when the anisotropy setting, the registry
 * generation or the lock version changes. A successful result then passes through FinishBinding,
 * which decides whether the host texture is current or has to be uploaded again. The describe
 * functions report on the same state as JSON members without updating it.
 */
#include "gpu/resources/texture_binding.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "gpu/presentation/motion_recorder.h"
#include "gpu/resources/fetch_constants.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/resources/texture_registry.h"
#include "gpu/resources/texture_upload.h"
#include "gpu/settings/live_settings.h"
#include "gpu/shaders/guest_shaders.h"
#include "gpu/shaders/microcode.h"
#include "vantor/byte_order.h"

namespace gpu {
namespace {

// One remembered outcome, either a binding or a refusal. It holds only while the stage and the
// three version stamps equal the current ones.
struct CacheEntry {
  std::uint8_t valid = 0;
  std::uint8_t stage = 0;
  std::uint8_t ok = 0;
  std::uint64_t fetch_version = 0;
  std::uint64_t generation = 0;
  std::uint64_t lock_version = 0;
  // Points into the set kept by Intern, so copying an entry between cache and memo copies no text.
  const std::string* reason = nullptr;
  TextureBinding binding;
  // Null for refusals and for resolved bindings, so check `ok` and `binding.resolved` before using
  // it.
  std::shared_ptr<TextureEntry> entry;
};

// The register is left out on purpose: the same constant in two registers shares one result. The
// stage is included because the layout rules accept different dimensions for vertex and pixel use.
struct MemoKey {
  FetchConstant fetch;
  std::uint8_t vertex;
  bool operator==(const MemoKey&) const = default;
};

struct MemoHash {
  std::size_t operator()(const MemoKey& key) const {
    std::uint64_t h = key.vertex != 0 ? 0x9E3779B97F4A7C15ull : 0;
    for (const std::uint32_t w : key.fetch) h = (h >> 29) + (w ^ h) * 0x100000001B3ull;
    // Folds the upper half into the lower bits, which also covers targets where size_t keeps only
    // 32 bits.
    return static_cast<std::size_t>((h >> 32) ^ h);
  }
};

// Tested with `>`, so the memo may reach 8192 entries and the next cache miss empties it
// completely.
constexpr std::size_t kMemoLimit = 8191;
constexpr std::int32_t kNoSettings = -2;

// Set nodes never move and nothing is erased, so the returned pointer stays valid, and equal texts
// share one pointer.
const std::string* Intern(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> texts;
  std::lock_guard lock(mutex);
  return &*texts.insert(text).first;
}

// Interned once, so successful translations skip the mutex and the lookup in Intern.
const std::string* NoReason() {
  static const std::string* empty = Intern("");
  return empty;
}

// Used only where draws are translated (one thread at a time).
struct BindingState {
  std::array<CacheEntry, kFetchConstantCount> cache{};
  std::int32_t settings_stamp = kNoSettings;
  std::unordered_map<MemoKey, CacheEntry, MemoHash> memo{8};
  // These two stamps cover the whole memo. A lookup therefore needs no version check per entry,
  // provided the memo is cleared whenever they change.
  std::uint64_t memo_generation = ~0ull;
  std::uint64_t memo_lock_version = ~0ull;
};

BindingState& State() {
  static BindingState state;
  return state;
}

// Steps 7 on: verification, the copy out, and the freshness of the entry.
bool FinishBinding(std::uint8_t* base, std::uint32_t k, CacheEntry& e, bool missed, TextureBinding& out,
                   std::string& reason) {
  TextureCounters& counters = TextureTotals();
  // A missed write is refused only in verification mode; otherwise `missed` has no effect.
  if (TextureVerifyEnabled()) {
    counters.verifies.fetch_add(1);
    if (missed) {
      reason = "texture-fetch-shadow-missed-write";
      return false;
    }
  }
  out = e.binding;
  // The motion recorder watches the textures the vertex stage reads (bones and
  // morph data), once their binding is verified.
  if (e.stage != 0) NoteMotionTexture(FetchConstantShadow(k));
  // A resolved binding has no registry entry, so this return must come before `e.entry` is
  // dereferenced.
  if (e.binding.resolved != 0) return true;
  TextureEntry& x = *e.entry;
  x.bound.store(1);
  // Zero forces the upload path. Otherwise the slot must still publish the version this entry
  // posted.
  const std::uint64_t posted = x.posted_version.load();
  bool fresh = false;
  if (posted != 0 && posted == x.slot->published_version.load()) {
    // The epoch is read before the range versions. If a write arrives in between, the older epoch
    // is the one stored, and the next call compares the ranges again.
    const std::uint64_t epoch = WriteEpoch();
    if (x.epoch_seen.load() == epoch) {
      fresh = true;
    } else if (RangeWriteVersion(x.ranges.guest_ranges, false) == x.coarse_sum.load()) {
      x.epoch_seen.store(epoch);
      fresh = true;
    }
  }
  if (fresh) {
    out.version = posted;
  } else {
    std::lock_guard lock(x.slot->mutex);
    if (!UploadTexture(base, x, false, reason)) return false;
    // Read after the upload and under the slot's mutex, because the upload may have posted a new
    // version.
    out.version = x.posted_version.load();
  }
  if (TextureVerifyEnabled()) {
    std::lock_guard lock(x.slot->mutex);
    const std::uint64_t epoch = WriteEpoch();
    // A hash mismatch counts only if the epoch is the same before and after hashing. Otherwise a
    // tracked write during the hash would be reported as a missed one.
    if (x.epoch_seen.load() == epoch && HashTextureRanges(base, x.ranges) != x.content_hash &&
        WriteEpoch() == epoch) {
      reason = "texture-watch-missed-write";
      return false;
    }
  }
  return true;
}

}  // namespace

bool TranslateTextureBinding(std::uint8_t* base, std::uint32_t k, bool vertex, bool missed, TextureBinding& out,
                             std::string& reason) {
  // The stage's register range is checked before `k` indexes the cache.
  if (vertex ? (k < 16 || k > 19) : k > 15) {
    reason = "texture-register-uncovered";
    return false;
  }
  BindingState& state = State();
  const std::int32_t override_level = AppliedSettings().anisotropic_override;
  // The override is baked into each binding, yet neither the versions nor the memo key reflect it,
  // so a new level has to empty both stores.
  if (override_level != state.settings_stamp) {
    state.cache.fill(CacheEntry{});
    state.memo.clear();
    state.settings_stamp = override_level;
  }
  TextureCounters& counters = TextureTotals();
  CacheEntry& e = state.cache[k];
  // The stamps are taken before the layout work, so a change during that work leaves the entry
  // outdated and the next call looks it up again.
  const std::uint64_t generation = Textures().Generation();
  const std::uint64_t lock_version = TextureLocks().Version();
  const std::uint64_t fetch_version = FetchConstantVersion(k);
  const std::uint8_t stage = vertex ? 1 : 0;
  if (e.valid != 0 && e.stage == stage && e.fetch_version == fetch_version && e.generation == generation &&
      e.lock_version == lock_version) {
    counters.binding_reuses.fetch_add(1);
  } else {
    if (state.memo_generation != generation || state.memo_lock_version != lock_version) {
      state.memo.clear();
      state.memo_generation = generation;
      state.memo_lock_version = lock_version;
    } else if (state.memo.size() > kMemoLimit) {
      state.memo.clear();
    }
    const MemoKey key{FetchConstantShadow(k), stage};
    const auto remembered = state.memo.find(key);
    if (remembered != state.memo.end()) {
      // The memo was cleared if its stamps differed, so generation and lock version already fit.
      // Register and fetch version still belong to the register translated first: a constant first
      // seen in register 3 and now used in 5 needs both replaced.
      e = remembered->second;
      e.binding.texture_register = k;
      e.fetch_version = fetch_version;
      counters.binding_cached.fetch_add(1);
    } else {
      // Starts from an empty entry because a refusal can leave the binding partly filled, and the
      // register's previous texture must not show through.
      e = CacheEntry{};
      e.valid = 1;
      e.stage = stage;
      e.fetch_version = fetch_version;
      e.generation = generation;
      e.lock_version = lock_version;
      TextureRanges ranges;
      std::string why, text;
      e.ok = DescribeTextureLayout(base, key.fetch, k, vertex, e.binding, ranges, why, text, false) ? 1 : 0;
      e.reason = e.ok != 0 ? NoReason() : Intern(why);
      if (e.ok != 0 && e.binding.resolved == 0) {
        e.entry = Textures().FindOrCreate(e.binding, ranges, false);
        // FinishBinding sets `bound`, so an entry that came from a header is counted only until
        // its first use.
        if (e.entry->from_header != 0 && e.entry->bound.load() == 0) counters.header_hits.fetch_add(1);
      }
      counters.binding_translations.fetch_add(1);
      state.memo.emplace(key, e);
    }
  }
  if (e.ok == 0) {
    reason = *e.reason;
    return false;
  }
  return FinishBinding(base, k, e, missed, out, reason);
}

// Runs the layout again in describe mode and ignores its verdict, so a refused constant still
// shows its words. The cache part is printed as it stands and may belong to an older fetch
// version. The state has no lock, so this must not run beside a translation.
std::string DescribeTextureBinding(std::uint8_t* base, std::uint32_t index, bool vertex) {
  if (index >= kFetchConstantCount) return fmt::format(R"("reg":{})", index);
  TextureBinding binding;
  TextureRanges ranges;
  std::string reason, text;
  DescribeTextureLayout(base, FetchConstantShadow(index), index, vertex, binding, ranges, reason, text, true);
  const CacheEntry& e = State().cache[index];
  const TextureEntry* x = e.entry.get();
  return text + fmt::format(R"(,"binding":{{"fetch_version":{},"ok":{},"reason":"{}"}},)"
                            R"("entry":{{"known":{},"version":{},"header":{},"posted_version":{}}})",
                            e.fetch_version, e.ok, e.reason != nullptr ? *e.reason : "", x != nullptr,
                            x != nullptr ? x->posted_version.load() : 0, x != nullptr && x->from_header != 0,
                            x != nullptr ? x->slot->published_version.load() : 0);
}

// Lists the samplers of both shaders and, for each, the resource headers whose texture starts at
// the same 4 KiB page.
std::string DescribeTextureBindings(std::uint8_t* base, const ShaderMicrocode& vertex_shader,
                                    const ShaderMicrocode& pixel_shader) {
  const std::vector<std::uint32_t> headers = Resources().HeadersOfKind(1);
  std::string result;
  for (const auto& [shader, name] : {std::pair{&vertex_shader, "vs"}, std::pair{&pixel_shader, "ps"}}) {
    std::vector<ShaderSampler> samplers;
    const bool table = shader->object != 0 && ReadShaderSamplers(base, *shader, samplers);
    std::string items;
    for (const ShaderSampler& sampler : samplers) {
      const std::uint32_t n = sampler.register_index;
      const FetchConstant& fetch = FetchConstantShadow(n);
      // The low 12 bits carry format, endianness and flags. For example, 0x1A3C5086 gives base
      // 0x1A3C5000, format 6 and endian 2.
      const std::uint32_t texture_base = fetch[1] & 0xFFFFF000u;
      std::string header_items;
      for (const std::uint32_t header : headers) {
        if ((vantor::load_and_swap<std::uint32_t>(base + header + 0x20) & 0xFFFFF000u) != texture_base) continue;
        header_items += fmt::format(R"({}{{"header":{},"hex":"{}","cpu_writes":{},"own_resolve":{}}})",
                                    header_items.empty() ? "" : ",", header, GuestRangeHex(header, 52),
                                    TextureLocks().LockCount(header), TextureLocks().IsResolved(header));
      }
      // A fetch constant is six words, hence 24 bytes per register: register 2 lies 48 bytes past
      // the start of the constants.
      items += fmt::format(
          R"({}{{"name":"{}","reg":{},"type":{},"fetch_offset":{},"dwords":[{}],{},"headers":[{}],"data_head":"{}"}})",
          items.empty() ? "" : ",", sampler.name, n, sampler.parameter_type, kFetchConstantsOffset + 24 * n,
          fmt::join(fetch, ","), DescribeTextureFetch(fetch), header_items, GuestBytesHex(base, texture_base, 64));
    }
    result += fmt::format(R"({}"{}_samplers":{{"table":{},"entries":[{}]}})", result.empty() ? "" : ",", name, table,
                          items);
  }
  return result;
}

}  // namespace gpu

/*
 * Keeps a registry of the title's shader objects, from creation to lookup by draws. A creation
 * hook lets the title's routine run, then copies and hashes the new object's microcode and files a
 * ShaderEntry under the object address. Lookups go through a small thread-local table that a
 * global change counter invalidates, then compare the object's code base with the recorded one, so
 * an object whose code base has changed is not taken for the old shader. Identification matches
 * the entry's key against the shader cache. Registry and cache have separate mutexes, which are
 * not held together.
 */
#include "gpu/shaders/guest_shaders.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "gpu/host/engine_init.h"
#include "gpu/host/fnv1a.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/guest_thread.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/shaders/microcode.h"
#include "gpu/shaders/shader_cache.h"
#include "gpu/shaders/vertex_layout.h"
#include "vantor/byte_order.h"
#include "vantor/thread_state.h"

namespace gpu {

using host::ReadGuestBytes;
using host::ReadGuestWord;
namespace {

// The mutex guards entries and birth_sequence; change_count is raised under it but also read
// without it. Entries are shared so that a replaced or forgotten one stays alive for a thread that
// still holds it.
struct ShaderRegistry {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<ShaderEntry>> entries{8};
  std::uint64_t birth_sequence = 0;
  std::atomic<std::uint64_t> change_count{0};
};

ShaderRegistry& Registry() {
  static ShaderRegistry registry;
  return registry;
}

// One remembered lookup, good while change equals the registry's change_count. A null entry is
// remembered too, so repeated misses need no lock.
struct LookupSlot {
  std::uint32_t object = 0;
  std::uint64_t change = 0;
  std::shared_ptr<ShaderEntry> entry;
};

// The calling thread's slots, released when the thread ends.
thread_local LookupSlot slots[64];

// The top 6 bits of the 32-bit product give 0 to 63, one of the 64 slots; two objects with the
// same index evict each other.
std::uint32_t SlotOf(std::uint32_t object) { return (object * 0x9E3779B1u) >> 26; }


bool Fail(std::string* reason, const char* text) {
  if (reason != nullptr) *reason = text;
  return false;
}

std::uint32_t BigEndianAt(const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  return vantor::load_and_swap<std::uint32_t>(bytes.data() + offset);
}
std::uint16_t BigEndian16At(const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  return vantor::load_and_swap<std::uint16_t>(bytes.data() + offset);
}

}  // namespace

ShaderRegistryCounters& ShaderRegistryTotals() {
  static ShaderRegistryCounters counters;
  return counters;
}

// Copies the container first and takes the microcode's place from that copy: the word at 24 gives
// a descriptor offset, whose two words are the code's offset from the object's code base and its
// size. On failure out may be partly filled and reason names the failed step.
bool ReadShaderMicrocode(std::uint8_t* base, std::uint32_t object, std::uint8_t vertex, ShaderMicrocode& out,
                         std::string* reason) {
  if (object == 0) return Fail(reason, "null-object");
  out.object = object;
  out.container = object + ContainerOffset(vertex);
  std::uint32_t size = 0;
  ReadGuestWord(out.container + 4, size);
  out.container_size = size;
  // At least 36 bytes, so the word at the fixed offset 24 can be read from the copy without
  // another check.
  if (size < kContainerLeast || size > kContainerMost) return Fail(reason, "container-size");
  std::vector<std::uint8_t> container(size);
  if (!ReadGuestBytes(out.container, container.data(), size)) return Fail(reason, "container-size");
  const std::uint32_t descriptor = BigEndianAt(container, 24);
  // Added in 64 bits: a descriptor of 0xFFFFFFFC plus 8 would wrap to 4 in 32 bits and pass.
  if (std::uint64_t{descriptor} + 8 > size) return Fail(reason, "container-size");
  std::uint32_t code_base = 0;
  ReadGuestWord(object + CodeBaseOffset(vertex), code_base);
  // PhysicalAddress drops the top three bits and adds 0x1000 from 0xE0000000 up: 0xA0002000
  // becomes 0x2000, 0xE0002000 becomes 0x3000.
  out.microcode_address = PhysicalAddress(code_base + BigEndianAt(container, descriptor));
  out.microcode_size = BigEndianAt(container, std::uint64_t{descriptor} + 4);
  if (out.microcode_size == 0 || out.microcode_size > kMicrocodeMost || out.microcode_size % 4 != 0) {
    return Fail(reason, "microcode-size");
  }
  // The added 0x1000 can push an address to the limit itself: 0xFFFFF000 becomes 0x20000000 and is
  // refused here.
  if (out.microcode_address >= kPhysicalLimit ||
      std::uint64_t{out.microcode_address} + out.microcode_size > kPhysicalLimit || base == nullptr) {
    return Fail(reason, "microcode-unreadable");
  }
  const std::uint8_t* code = base + kPhysicalViewOffset + out.microcode_address;
  out.words.resize(out.microcode_size / 4);
  for (std::size_t i = 0; i < out.words.size(); ++i) out.words[i] = vantor::load_and_swap<std::uint32_t>(code + 4 * i);
  out.container_hash = Fnv1a64(kFnvOffsetBasis, container.data(), container.size());
  // Hashes the bytes as they lie in guest memory, not the swapped words, and continues from the
  // container hash, so both parts decide the key.
  out.identity_key = Fnv1a64(out.container_hash, code, out.microcode_size);
  return true;
}

void NoteShaderBirth(std::uint8_t* base, std::uint32_t object, std::uint8_t vertex, std::uint32_t creating_lr) {
  if (object == 0) return;
  auto& counters = ShaderRegistryTotals();
  auto entry = std::make_shared<ShaderEntry>();
  entry->stage = vertex;
  entry->creating_lr = creating_lr;
  ReadGuestWord(object + CodeBaseOffset(vertex), entry->code_base);
  std::string why;
  const bool read = ReadShaderMicrocode(base, object, vertex, entry->microcode, &why);
  ++counters.births;
  bool replaced = false;
  std::uint64_t generation = 0;
  if (read) {
    auto& registry = Registry();
    {
      std::lock_guard lock(registry.mutex);
      // The entry is complete before it is filed, and filed before change_count rises, so a lookup
      // that sees the new count finds a finished entry.
      generation = entry->generation = ++registry.birth_sequence;
      auto& slot = registry.entries[object];
      replaced = slot != nullptr;
      slot = entry;
      registry.change_count.fetch_add(1, std::memory_order_release);
    }
    if (replaced) ++counters.replaced;
  } else {
    ++counters.births_unreadable;
  }
  // The counter is last in the condition, so only births with diagnostics on use up the 16 journal
  // records.
  if (!NativeOn() || !DiagnosticsRequested() || counters.births_journalled.fetch_add(1) >= 16) return;
  const ShaderMicrocode& m = entry->microcode;
  host::RecordJournal(
      "native-d3d-shader-birth",
      fmt::format(R"("object":{},"vertex":{},"read":{},"why":"{}","virtual_hash":"{:016x}","virtual_size":{},)"
                  R"("code_size":{},"code_base":{},"generation":{},"replaced":{},"lr":{},"guest_thread":{})",
                  object, vertex != 0, read, why, m.container_hash, m.container_size, m.microcode_size,
                  entry->code_base, generation, replaced, creating_lr, host::CallingGuestThread()));
}

void ShaderCreationHook(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated, std::uint8_t vertex) {
  // Both registers are saved before the call, since the routine may overwrite them; the new
  // object's address is read from r3 + 4 only after it has run.
  const std::uint32_t r3 = ctx.r3.u32;
  const std::uint32_t lr = static_cast<std::uint32_t>(ctx.lr);
  translated(ctx, base);
  SlotTimer timer(kSlotHookShader);
  std::uint32_t object = 0;
  if (r3 != 0 && ReadGuestWord(r3 + 4, object)) NoteShaderBirth(base, object, vertex, lr);
}

// Answers null both for an object without an entry of this stage (binds_missed) and for one whose
// code base differs from the birth record or cannot be read (binds_stale).
std::shared_ptr<ShaderEntry> FindShaderEntry(std::uint8_t* base, std::uint32_t object, std::uint8_t stage) {
  (void)base;
  if (object == 0) return nullptr;
  auto& registry = Registry();
  auto& counters = ShaderRegistryTotals();
  LookupSlot& slot = slots[SlotOf(object)];
  const std::uint64_t change = registry.change_count.load(std::memory_order_acquire);
  if (slot.object != object || slot.change != change) {
    std::lock_guard lock(registry.mutex);
    const auto found = registry.entries.find(object);
    slot.entry = found != registry.entries.end() ? found->second : nullptr;
    slot.object = object;
    // Read again under the lock: the count cannot move there, so it belongs to the entry just
    // copied.
    slot.change = registry.change_count.load(std::memory_order_relaxed);
  }
  if (slot.entry != nullptr && slot.entry->stage == stage) {
    std::uint32_t code_base = 0;
    if (ReadGuestWord(object + CodeBaseOffset(stage), code_base) && code_base == slot.entry->code_base) {
      return slot.entry;
    }
    ++counters.binds_stale;
    return nullptr;
  }
  ++counters.binds_missed;
  return nullptr;
}

ShaderPackageEntry* IdentifyShader(const ShaderMicrocode& record, std::uint8_t stage, std::uint32_t& candidates,
                                   std::uint32_t& fetch_words_differing) {
  candidates = 0;
  fetch_words_differing = 0;
  ShaderCache& cache = GlobalShaderCache();
  if (stage > 1) return nullptr;
  auto& rows = cache.entries[stage];
  const auto found = rows.find(record.identity_key);
  if (found == rows.end() || found->second.container_size != record.container_size) return nullptr;
  candidates = 1;
  ShaderPackageEntry& row = found->second;
  std::lock_guard lock(cache.mutex);
  // Done once per row, by the first shader that matches it; the filter override and the fetch list
  // are derived from the attached words.
  if (!row.microcode_attached) {
    row.microcode = record.words;
    row.filter_override = FirstFilterOverride(row.microcode);
    row.texture_fetches = ListTextureFetches(row.microcode);
    row.microcode_attached = true;
  }
  return &row;
}

void ShaderEntry::Identify() {
  if (identification_attempted) return;
  // Set before the search, so a miss is kept as well and an entry is counted once.
  identification_attempted = true;
  package_entry = IdentifyShader(microcode, stage, candidates, fetch_words_differing);
  identified = package_entry != nullptr;
  ++(identified ? ShaderRegistryTotals().identified_exact : ShaderRegistryTotals().identified_missed);
}

// Reads the container afresh from guest memory and walks its table: with the table at 36 the
// header is at 40, the count at 52 and the records' offset at 56. Records, names and types are
// addressed from the header. A false answer can come after some samplers were already appended to
// out.
bool ReadShaderSamplers(std::uint8_t* base, const ShaderMicrocode& record, std::vector<ShaderSampler>& out) {
  (void)base;
  const std::uint64_t size = record.container_size;
  if (size < kContainerLeast || size > kContainerMost) return false;
  std::vector<std::uint8_t> c(size);
  if (!ReadGuestBytes(record.container, c.data(), static_cast<std::uint32_t>(size))) return false;
  // Every offset is checked against the container's start and end, in 64 bits.
  const auto inside = [&](std::uint64_t offset, std::uint64_t length) { return offset + length <= size; };
  const std::uint64_t table = BigEndianAt(c, 16);
  if (table < 36 || table + 32 > size) return false;
  const std::uint64_t header = table + 4;
  const std::uint32_t count = BigEndianAt(c, header + 12);
  if (count > 1024) return false;
  const std::uint64_t records = header + BigEndianAt(c, header + 16);
  if (!inside(records, std::uint64_t{count} * 20)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = records + 20ull * i;
    if (BigEndian16At(c, at + 4) != 3) continue;
    const std::uint64_t type_info = header + BigEndianAt(c, at + 12);
    if (!inside(type_info, 4)) return false;
    const std::uint64_t name = header + BigEndianAt(c, at + 0);
    if (!inside(name, 1)) return false;
    ShaderSampler sampler;
    sampler.register_index = BigEndian16At(c, at + 6);
    sampler.parameter_type = BigEndian16At(c, type_info + 2);
    // Ends at a zero byte, the container's end or 64 characters, so a name without a terminator is
    // cut.
    for (std::uint64_t p = name; p < size && c[p] != 0 && sampler.name.size() < 64; ++p) {
      sampler.name.push_back(static_cast<char>(c[p]));
    }
    out.push_back(std::move(sampler));
  }
  return true;
}

// Raising change_count makes the slots of all threads stale, so no later lookup answers from them;
// entries already handed out live on in their holders. An unknown object changes nothing.
bool ForgetShaderObject(std::uint32_t object) {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  if (registry.entries.erase(object) == 0) return false;
  ++ShaderRegistryTotals().forgotten;
  registry.change_count.fetch_add(1, std::memory_order_release);
  return true;
}

// Leaves no trace in the entry or the counters: an answer kept by Identify is used, otherwise the
// search is run and its result not stored in the entry.
std::string LookupShaderKey(std::uint32_t object, std::uint8_t stage) {
  std::shared_ptr<ShaderEntry> entry;
  {
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    const auto found = registry.entries.find(object);
    if (found != registry.entries.end()) entry = found->second;
  }
  if (entry == nullptr || entry->stage != stage) return {};
  if (entry->identification_attempted) return entry->package_entry != nullptr ? entry->package_entry->name : "";
  std::uint32_t candidates = 0, differing = 0;
  const ShaderPackageEntry* row = IdentifyShader(entry->microcode, stage, candidates, differing);
  return row != nullptr ? row->name : "";
}

// Returns out itself. The counters are loaded one by one while other threads may raise them, so
// the numbers need not belong to one moment.
const std::string& ShaderCounts(std::string& out) {
  std::size_t entries = 0;
  {
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    entries = registry.entries.size();
  }
  const auto& c = ShaderRegistryTotals();
  const VertexLayoutCounters layouts = VertexLayoutTotals();
  out = fmt::format(R"("births":{},"births_unreadable":{},"entries":{},"replaced":{},"forgotten":{},)"
                    R"("binds_missed":{},"binds_stale":{},"identified_exact":{},"identified_tolerant":{},)"
                    R"("identified_missed":{},"layouts":{},"layouts_built":{},"layouts_reused":{},)"
                    R"("layouts_uncached":{})",
                    c.births.load(), c.births_unreadable.load(), entries, c.replaced.load(), c.forgotten.load(),
                    c.binds_missed.load(), c.binds_stale.load(), c.identified_exact.load(),
                    c.identified_tolerant.load(), c.identified_missed.load(), VertexLayoutCount(), layouts.built,
                    layouts.reused, layouts.uncached);
  return out;
}

}  // namespace gpu

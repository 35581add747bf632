/*
 * Counts shader lookups and material applications in shared tables and turns them into a JSON
 * report. The hook bodies run the replaced routine and then hand what they saw to the Note
 * functions, which read guest memory before they take the census mutex. A thread-local pairing
 * carries state between calls: a vertex lookup waits there for the pixel lookup that follows it,
 * and both keys wait for the next material capture on that thread. WriteShaderKeys builds the text
 * under the mutex and writes the file after releasing it.
 */
#include "gpu/diagnostics/shader_census.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "gpu/host/device_owner.h"
#include "gpu/host/fnv1a.h"
#include "gpu/host/json_text.h"
#include "gpu/shaders/guest_shaders.h"
#include "platform/environment.h"
#include "platform/file_write.h"

namespace gpu {
namespace {

// The title's scene structure: its address lies at this word; the current
// material's index and the materials follow inside it.
constexpr std::uint32_t kSceneWord = 0x82C0F020;
// The material's address is the word at scene + index * stride + slot. With index 1 that is 0xC88
// + 0xBF4 = 0x187C bytes into the scene.
constexpr std::uint32_t kMaterialIndex = 0x1914;
constexpr std::uint32_t kMaterialStride = 0xC88;
constexpr std::uint32_t kMaterialSlot = 0xBF4;
constexpr std::uint32_t kRecordBytes = 32, kBlockBytes = 224, kTextureSetBytes = 64;

enum Counter { kPixelLookups, kVertexLookups, kUnpaired, kCaptures, kWithoutKeys, kWithoutBlock, kCounters };

using LookupKey = std::tuple<std::uint8_t, std::uint32_t, std::uint32_t, std::uint64_t>;  // stage, lr, class, key
// The object is overwritten on each hit, so the report names the latest one seen for this key.
struct LookupRecord {
  std::uint32_t object = 0;
  std::uint64_t count = 0;
};
// lr of the vertex lookup; vertex class and key; pixel class and key.
using PairKey = std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint32_t, std::uint64_t>;
struct PairRecord {
  std::uint32_t pixel_object = 0;
  std::uint32_t vertex_object = 0;
  std::uint64_t count = 0;
};
using MaterialKey = std::pair<std::uint32_t, std::uint64_t>;  // kind, hash
// One distinct material state. The bytes and lr come from the first capture, while count and keys
// grow with later ones; keys maps a vertex and pixel key pair to its number of captures, with 0
// for a half that was not seen.
struct MaterialRecord {
  std::uint32_t kind = 0;
  std::uint32_t lr = 0;
  std::vector<std::uint8_t> material, block, texture_set;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> keys;
  std::uint64_t count = 0;
};

struct ShaderCensus {
  std::mutex mutex;
  std::array<std::uint64_t, kCounters> counters{};
  std::map<LookupKey, LookupRecord> lookups;
  std::map<PairKey, PairRecord> pairs;
  std::map<MaterialKey, MaterialRecord> materials;
};

ShaderCensus& Census() {
  static ShaderCensus census;
  return census;
}

struct Lookup {
  std::uint32_t lr = 0, klass = 0, object = 0;
  std::uint64_t key = 0;
};

// One per host thread: a vertex lookup pairs only with a pixel lookup made on
// the same thread.
struct Pairing {
  // Vertex lookups are held twice: pending is used up by the next pixel lookup, whether or not it
  // pairs, while vertex stays until a material capture takes it or a newer vertex lookup replaces
  // it.
  bool vertex_pending = false;
  Lookup pending;
  bool vertex_for_material = false;
  Lookup vertex;
  bool pixel_for_material = false;
  Lookup pixel;
};
thread_local Pairing pairing;

bool CachedDiagnostics() {
  static const bool on = DiagnosticsOn();
  return on;
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  text.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

// A copy made only from a source at or above the first page (tested in 32-bit
// arithmetic, so a range that wraps is refused too); empty when not read.
std::vector<std::uint8_t> CopyGuest(GuestReader read, std::uint8_t* base, std::uint32_t source, std::uint32_t size) {
  std::vector<std::uint8_t> bytes(size);
  // For 32 bytes, source 0x0FFF gives 0x101F, below 0x1020, and is refused; 0xFFFFFFF0 wraps to
  // 0x10 and is refused too, while 0x1000 goes on to the read.
  if (static_cast<std::uint32_t>(source + size) < 0x1000u + size || !read(base, source, bytes.data(), size)) return {};
  return bytes;
}

std::string ShaderName(std::uint32_t object, std::uint8_t stage) {
  return object != 0 ? LookupShaderKey(object, stage) : std::string();
}

// Call with the census mutex held, since it walks all three maps. Entries come out sorted by key,
// and shader names are looked up now from the stored objects, not when the lookup was noted.
std::string FileText(ShaderCensus& census) {
  std::string text = R"({"lookups":[)";
  const char* separator = "";
  for (const auto& [key, record] : census.lookups) {
    const auto& [stage, lr, klass, shader_key] = key;
    // The category is the key's low byte: key 0x0000000100000203 gives 3.
    text += fmt::format(
        R"({}{{"stage":"{}","lr":"{:08X}","class":"{:08X}","key":"{:016x}","category":{},"name":{},"object":{},"count":{}}})",
        separator, stage == kCensusVertex ? "vs" : "ps", lr, klass, shader_key, shader_key & 0xFF,
        host::JsonString(ShaderName(record.object, stage)), record.object, record.count);
    separator = ",";
  }
  text += R"(],"pairs":[)";
  separator = "";
  for (const auto& [key, record] : census.pairs) {
    const auto& [lr, vs_class, vs_key, ps_class, ps_key] = key;
    text += fmt::format(
        R"({}{{"lr":"{:08X}","vs_class":"{:08X}","vs_key":"{:016x}","vs":{},"ps_class":"{:08X}","ps_key":"{:016x}","ps":{},"count":{}}})",
        separator, lr, vs_class, vs_key, host::JsonString(ShaderName(record.vertex_object, kCensusVertex)), ps_class,
        ps_key, host::JsonString(ShaderName(record.pixel_object, kCensusPixel)), record.count);
    separator = ",";
  }
  text += R"(],"materials":[)";
  separator = "";
  for (const auto& [key, record] : census.materials) {
    std::string keys;
    for (const auto& [pair, count] : record.keys) {
      keys += fmt::format(R"({}{{"vs_key":"{:016x}","ps_key":"{:016x}","count":{}}})", keys.empty() ? "" : ",",
                          pair.first, pair.second, count);
    }
    text += fmt::format(
        R"({}{{"category":{},"hash":"{:016x}","lr":"{:08X}","count":{},"material":"{}","block":"{}","texset":"{}","keys":[{}]}})",
        separator, record.kind, key.second, record.lr, record.count, HexBytes(record.material),
        HexBytes(record.block), HexBytes(record.texture_set), keys);
    separator = ",";
  }
  return text + "]}";
}

// True only when the whole text reached the file.
bool WriteWhole(const std::string& path, const std::string& text) {
  std::FILE* file = quenmark::platform::OpenOutputStdio(path);
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // A write error may show only when the buffer is flushed, so fclose must succeed as well; it
  // stands first in the condition so that the file is closed even after a short write.
  return std::fclose(file) == 0 && written;
}

}  // namespace

void NoteShaderLookup(std::uint8_t* base, std::uint8_t stage, std::uint32_t lr, std::uint32_t key_record,
                      std::uint32_t result, GuestReader read) {
  if (key_record == 0) return;
  Lookup lookup{lr, 0, 0, 0};
  std::uint32_t words[4] = {};
  if (result != 0) ReadGuestWord(read, base, result + 4, lookup.object);
  // If the record can't be read, class and key stay 0 and the lookup is still counted under them.
  // Word 1 is left out; words 2 and 3 form the high and low half of the key, so 1 and 0x203 give
  // 0x0000000100000203.
  if (ReadGuestWords(read, base, key_record, words, 4)) {
    lookup.klass = words[0];
    lookup.key = (std::uint64_t{words[2]} << 32) | words[3];
  }
  ShaderCensus& census = Census();
  std::lock_guard lock(census.mutex);
  ++census.counters[stage == kCensusVertex ? kVertexLookups : kPixelLookups];
  LookupRecord& record = census.lookups[{stage, lr, lookup.klass, lookup.key}];
  record.object = lookup.object;
  ++record.count;
  if (stage == kCensusVertex) {
    if (pairing.vertex_pending) ++census.counters[kUnpaired];
    pairing.pending = pairing.vertex = lookup;
    pairing.vertex_pending = pairing.vertex_for_material = true;
    // An earlier pixel key belongs with the previous vertex lookup and must not be credited to a
    // material together with this one.
    pairing.pixel_for_material = false;
    return;
  }
  pairing.pixel = lookup;
  pairing.pixel_for_material = true;
  // Pairs only a pixel lookup whose return address lies 1 to 511 bytes after the vertex lookup's:
  // 0x82100090 - 0x82100040 = 80 pairs. The subtraction is unsigned, so a pixel call site a little
  // before the vertex one wraps to a huge distance and fails the upper test.
  const std::uint32_t distance = lr - pairing.pending.lr;
  if (pairing.vertex_pending && distance > 0 && distance < 512) {
    const Lookup& vertex = pairing.pending;
    PairRecord& pair = census.pairs[{vertex.lr, vertex.klass, vertex.key, lookup.klass, lookup.key}];
    pair.pixel_object = lookup.object;
    pair.vertex_object = vertex.object;
    ++pair.count;
  } else {
    ++census.counters[kUnpaired];
  }
  pairing.vertex_pending = false;
}

void NoteMaterialCapture(PPCContext& ctx, std::uint8_t* base, std::uint32_t kind, std::uint32_t lr,
                         CensusRoutine material_record, GuestReader read) {
  std::uint32_t scene = 0, index = 0, material = 0;
  if (!ReadGuestWord(read, base, kSceneWord, scene) || scene == 0) return;
  if (ReadGuestWord(read, base, scene + kMaterialIndex, index)) {
    ReadGuestWord(read, base, scene + index * kMaterialStride + kMaterialSlot, material);
  }
  std::vector<std::uint8_t> record, block, texture_set;
  if (material != 0) {
    // The call may change the argument and scratch registers, LR and the
    // status words; the hook's caller sees them as they were.
    const std::array<PPCRegister, 10> saved = {ctx.r3, ctx.r4, ctx.r5, ctx.r6,  ctx.r7,
                                               ctx.r8, ctx.r9, ctx.r10, ctx.r11, ctx.r12};
    const std::uint64_t saved_lr = ctx.lr;
    const std::uint32_t saved_cr = ctx.cr, saved_xer = ctx.xer;
    ctx.r3.u64 = material;
    material_record(ctx, base);
    // The routine takes the material in r3 and answers in r3, so the address must be read before
    // the registers are put back.
    const std::uint32_t address = ctx.r3.u32;
    std::tie(ctx.r3, ctx.r4, ctx.r5, ctx.r6, ctx.r7, ctx.r8, ctx.r9, ctx.r10, ctx.r11, ctx.r12) =
        std::tuple(saved[0], saved[1], saved[2], saved[3], saved[4], saved[5], saved[6], saved[7], saved[8], saved[9]);
    ctx.lr = saved_lr;
    ctx.cr = saved_cr;
    ctx.xer = saved_xer;
    std::uint32_t textures = 0;
    record = CopyGuest(read, base, address, kRecordBytes);
    block = CopyGuest(read, base, material, kBlockBytes);
    // The word at +12 of the material is the address of the texture set; if it can't be read, the
    // set stays empty and the capture still counts.
    if (ReadGuestWord(read, base, material + 12, textures)) texture_set = CopyGuest(read, base, textures, kTextureSetBytes);
  }
  // The hash runs over the kind and then the three copies in a fixed order, so barring a collision
  // a change in any byte makes a new table entry. Without a material the copies are empty, which
  // leaves one entry per kind for that case.
  std::uint64_t hash = Fnv1a64Word(kFnvOffsetBasis, kind);
  for (const auto* bytes : {&record, &block, &texture_set}) hash = Fnv1a64(hash, bytes->data(), bytes->size());
  const bool vertex = pairing.vertex_for_material, pixel = pairing.pixel_for_material;
  const std::uint64_t vertex_key = vertex ? pairing.vertex.key : 0, pixel_key = pixel ? pairing.pixel.key : 0;
  // The keys are used up here: a second capture with no lookup in between has none and raises
  // kWithoutKeys.
  pairing.vertex_for_material = pairing.pixel_for_material = false;

  ShaderCensus& census = Census();
  std::lock_guard lock(census.mutex);
  ++census.counters[kCaptures];
  if (material == 0) ++census.counters[kWithoutBlock];
  if (!vertex && !pixel) ++census.counters[kWithoutKeys];
  auto [entry, inserted] = census.materials.try_emplace({kind, hash});
  MaterialRecord& found = entry->second;
  if (inserted) {
    found.kind = kind;
    found.lr = lr;
    found.material = std::move(record);
    found.block = std::move(block);
    found.texture_set = std::move(texture_set);
  }
  ++found.count;
  if (vertex || pixel) ++found.keys[{vertex_key, pixel_key}];
}

void CensusShaderLookup(PPCContext& ctx, std::uint8_t* base, std::uint8_t stage, CensusRoutine routine) {
  if (!CachedDiagnostics()) return routine(ctx, base);
  // r4 and lr are read before the call because the routine may overwrite them; r3 holds its answer
  // only afterwards.
  const std::uint32_t key_record = ctx.r4.u32, lr = static_cast<std::uint32_t>(ctx.lr);
  routine(ctx, base);
  NoteShaderLookup(base, stage, lr, key_record, ctx.r3.u32);
}

void CensusMaterial(PPCContext& ctx, std::uint8_t* base, std::uint32_t kind, CensusRoutine routine,
                    CensusRoutine material_record) {
  if (!CachedDiagnostics()) return routine(ctx, base);
  const std::uint32_t lr = static_cast<std::uint32_t>(ctx.lr);
  routine(ctx, base);
  NoteMaterialCapture(ctx, base, kind, lr, material_record);
}

std::string WriteShaderKeys() { return WriteShaderKeys(DiagnosticsOn()); }

std::string WriteShaderKeys(bool diagnostics) {
  if (!diagnostics) return {};
  ShaderCensus& census = Census();
  std::string text;
  std::array<std::uint64_t, kCounters> counters{};
  std::size_t lookups = 0, pairs = 0, materials = 0;
  {
    // Text, counters and sizes are taken in one locked section so that the summary matches the
    // file; the disk write comes later, where it doesn't hold up the hooks.
    std::lock_guard lock(census.mutex);
    text = FileText(census);
    counters = census.counters;
    lookups = census.lookups.size();
    pairs = census.pairs.size();
    materials = census.materials.size();
  }
  // Stays the bare JSON word null unless the whole text was written; a written path replaces it as
  // a quoted string.
  std::string file = "null";
  const auto folder = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_FRAME_DIR");
  if (folder && !folder->empty()) {
    std::string path = *folder + "/shader-keys.json";
    for (char& c : path) c = c == '\\' ? '/' : c;
    if (WriteWhole(path, text)) file = host::JsonString(path);
  }
  return fmt::format(
      R"("vs_lookups":{},"ps_lookups":{},"distinct":{},"pairs":{},"unpaired":{},"materials":{},"captures":{},)"
      R"("captures_without_keys":{},"captures_without_block":{},"file":{})",
      counters[kVertexLookups], counters[kPixelLookups], lookups, pairs, counters[kUnpaired], materials,
      counters[kCaptures], counters[kWithoutKeys], counters[kWithoutBlock], file);
}

void ResetShaderCensusForTest() {
  ShaderCensus& census = Census();
  std::lock_guard lock(census.mutex);
  census.counters = {};
  census.lookups.clear();
  census.pairs.clear();
  census.materials.clear();
  pairing = {};
}

}  // namespace gpu

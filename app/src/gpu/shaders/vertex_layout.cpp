/*
 * Turns a guest vertex shader's fetch instructions into host input elements and fetch descriptors.
 * BuildVertexLayout forms a key from shader, declaration and strides, then looks in a per-thread
 * slot and a mutex-guarded map. On a miss MatchVertexFetch runs the guest patch routine over a
 * copy of the microcode, pairs each declared element with one patched fetch and derives its
 * formats. TemplateSwizzle must come after that, since it rewrites descriptors of fetches already
 * listed. A step that cannot prove its result marks the layout refused with a reason, so callers
 * have to look at ok.
 */
#include "gpu/host/guest_reads.h"
#include "gpu/shaders/vertex_layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "gpu/d3d/inline_areas.h"
#include "gpu/host/fnv1a.h"
#include "gpu/host/pipeline_keys.h"
#include "gpu/shaders/shader_cache.h"
#include "vantor/byte_order.h"
#include "vantor/function_dispatcher.h"

namespace gpu {

using host::ReadGuestWord;
namespace {

// Indexed by the usage number, so the order matters: IsDirectionUsage and Derive rely on 3, 6 and
// 7 being NORMAL, TANGENT and BINORMAL and on 5 being TEXCOORD. MatchVertexFetch refuses usages
// above 13 before indexing.
constexpr const char* kUsageNames[14] = {"POSITION", "BLENDWEIGHT", "BLENDINDICES", "NORMAL",   "PSIZE",
                                         "TEXCOORD", "TANGENT",     "BINORMAL",     "TESSFACTOR", "POSITIONT",
                                         "COLOR",    "FOG",         "DEPTH",        "SAMPLE"};

struct KeyHash {
  std::size_t operator()(const VertexLayoutKey& key) const { return HashVertexLayoutKey(key); }
};

struct LayoutCache {
  std::mutex mutex;
  // Guarded by mutex. The counters below are atomic because slot hits raise them without taking
  // the lock.
  std::unordered_map<VertexLayoutKey, std::shared_ptr<const VertexLayout>, KeyHash> layouts;
  std::atomic<std::uint64_t> built{0}, reused{0}, uncached{0};
};

LayoutCache& Cache() {
  static LayoutCache cache;
  return cache;
}

// One entry of a per-thread cache in front of the shared map. Different keys can land on the same
// slot, so the full key is kept and compared.
struct LayoutSlot {
  VertexLayoutKey key;
  std::shared_ptr<const VertexLayout> layout;
};
// The calling thread's slots, released when the thread ends.
thread_local LayoutSlot layout_slots[64];

// One three-word fetch instruction as it stands after the patch. A mini fetch takes its constant
// and stride from the last full fetch before it; -1 means there was none.
struct PatchedFetch {
  std::uint32_t address = 0, w0 = 0, w1 = 0, w2 = 0;
  std::int32_t fetch_constant = -1;
  std::uint32_t stride = 0;
  bool mini = false;
};

// Destination component k takes three bits, lowest first: low bits 0x688 give selectors 0, 1, 2,
// 3.
std::uint32_t Selector(std::uint32_t w1, int k) { return (w1 >> (3 * k)) & 7; }

// Selector 7 leaves a component unwritten. Low bits 0xFC8 hold 0, 1, 7, 7 and so give mask 3.
std::uint32_t WrittenMask(std::uint32_t w1) {
  std::uint32_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    if (Selector(w1, k) != 7) mask |= 1u << k;
  }
  return mask;
}

}  // namespace

// ------------------------------------------------------------------ formats

std::uint32_t VertexFormatComponents(std::uint32_t format) {
  // Zero marks a format the layout does not cover; MatchVertexFetch then gets raw format 0 and
  // refuses the element. Keep the cases in step with VertexFormatBytes.
  switch (format) {
    case 6: case 7: case 26: case 32: case 38: return 4;
    case 16: case 57: return 3;
    case 25: case 31: case 37: return 2;
    case 36: return 1;
    default: return 0;
  }
}

std::uint32_t VertexFormatBytes(std::uint32_t format) {
  switch (format) {
    case 6: case 7: case 16: case 25: case 31: case 36: return 4;
    case 26: case 32: case 37: return 8;
    case 57: return 12;
    case 38: return 16;
    default: return 0;
  }
}

std::uint32_t TypedVertexFormat(std::uint32_t format, bool integer, bool is_signed) {
  // The integer flag is tested first, then the sign. The results are DXGI format numbers: format
  // 6, signed and not integer, picks 31. The formats with a single result ignore both flags.
  const auto pick = [&](std::uint32_t unorm, std::uint32_t snorm, std::uint32_t uint, std::uint32_t sint) {
    return integer ? (is_signed ? sint : uint) : (is_signed ? snorm : unorm);
  };
  switch (format) {
    case 6: return pick(28, 31, 30, 32);
    case 25: return pick(35, 37, 36, 38);
    case 26: return pick(11, 13, 12, 14);
    case 31: return 34;
    case 32: return 10;
    case 36: return 41;
    case 37: return 16;
    case 38: return 2;
    case 57: return 6;
    default: return 0;
  }
}

std::uint32_t DirectionLegacyFormat(std::uint32_t format) {
  // Formats 25 and 26 fall to 0 here, so a direction stored that way has no legacy format, though
  // Derive still marks it as needing conversion.
  switch (format) {
    case 16: case 31: case 32: case 38: return 3;
    case 36: return 42;
    case 37: return 17;
    case 57: return 7;
    default: return 0;
  }
}

std::uint32_t RawVertexFormat(std::uint32_t bytes) {
  // Chosen by size alone, because the component decoding is left to the fetch descriptor.
  switch (bytes) {
    case 4: return 42;
    case 8: return 17;
    case 12: return 7;
    case 16: return 3;
    default: return 0;
  }
}

bool IsDirectionUsage(std::uint32_t usage) { return usage == 3 || usage == 6 || usage == 7; }

Selectors FillSelectors(std::uint32_t components, std::uint32_t fourth) {
  std::uint32_t s[4];
  // Components the format lacks get selector 4, and w gets the caller's choice: two components
  // with fourth 5 give 0, 1, 4, 5.
  for (std::uint32_t k = 0; k < 3; ++k) s[k] = k < components ? k : 4;
  s[3] = components >= 4 ? 3 : fourth;
  return {s[0], s[1], s[2], s[3]};
}

std::uint32_t PackFetchDescriptor(std::uint32_t format, bool is_signed, bool integer, bool bit8, Selectors s) {
  // Format in bits 0 to 5, three flags in bits 6 to 8, then four 3-bit selectors from bit 9.
  // Selectors are not masked, so they must stay within 0 to 7. Format 38 with selectors 0, 1, 2, 3
  // and no flags packs to 856102. TemplateSwizzle keeps the low nine bits and replaces the rest,
  // so it depends on this arrangement.
  return (format & 0x3F) | (std::uint32_t{is_signed} << 6) | (std::uint32_t{integer} << 7) |
         (std::uint32_t{bit8} << 8) | (s.x << 9) | (s.y << 12) | (s.z << 15) | (s.w << 18);
}

// ------------------------------------------------------------------ hashes

std::uint64_t HashVertexLayoutKey(const VertexLayoutKey& key) {
  // Hashes field by field rather than over the struct's bytes, which may hold padding before the
  // 64-bit member. A field added to the key belongs here too, or keys differing only in it will
  // collide.
  std::uint64_t h = kFnvOffsetBasis;
  for (std::uint32_t v : {key.shader_object, key.declaration, key.declaration_tag}) h = Fnv1a64Word(h, v);
  h = Fnv1a64Long(h, key.microcode_hash);
  for (std::uint32_t v : key.stride_words) h = Fnv1a64Word(h, v);
  return h;
}

std::shared_ptr<const std::vector<VertexElement>> ShareVertexElements(const std::vector<VertexElement>& elements) {
  return std::make_shared<const std::vector<VertexElement>>(elements);
}

VertexLayoutCounters VertexLayoutTotals() {
  auto& cache = Cache();
  // The counters are loaded one after another, so under concurrent builds the three may not
  // describe the same moment.
  return {cache.built.load(), cache.reused.load(), cache.uncached.load()};
}

std::uint64_t VertexLayoutCount() {
  auto& cache = Cache();
  std::lock_guard lock(cache.mutex);
  return cache.layouts.size();
}

void RefuseVertexLayout(VertexLayout& layout, std::string_view reason, std::string detail) {
  // Elements gathered before the refusal stay in the layout. The detail is a JSON member without
  // enclosing braces, and a later refusal replaces an earlier one.
  layout.ok = false;
  layout.reason.assign(reason);
  layout.detail = std::move(detail);
}

// ------------------------------------------------------------------ the declaration patch

bool PatchVertexFetchWords(PPCContext& scratch, std::uint8_t* base, std::uint32_t device, VertexShaderRecord& shader,
                           std::string& declaration_json) {
  // Writes the microcode to a guest buffer, lets the title's routine patch it there and reads it
  // back into shader.words. Returns false if the routine could not be run, and true with the words
  // unchanged if no patch applies.
  std::uint32_t declaration = 0, flags = 0;
  ReadGuestWord(device + kDeviceDeclaration, declaration);
  ReadGuestWord(shader.container, flags);
  // BuildVertexLayout makes the same test for no_patch; the two must agree, or layouts would be
  // cached under the wrong rule.
  if (declaration == 0 || (flags & 0x40) != 0) {
    declaration_json =
        fmt::format(R"({{"declaration":{},"container_flags":{},"patched":false}})", declaration, flags);
    return true;
  }
  const std::uint32_t patch = CurrentInlineAreas().patch;
  const std::uint64_t bytes = 4ull * shader.words.size();
  PPCFunc* routine = vantor::runtime::ResolveIndirectFunction(kVertexPatchRoutine);
  // All conditions are settled before guest memory is written: a buffer exists, the words fit in
  // it and the routine resolves.
  if (patch == 0 || bytes > kInlineAreaBytes || routine == nullptr) return false;
  for (std::size_t i = 0; i < shader.words.size(); ++i) {
    // The words are in host order here while guest memory is big-endian, so they are swapped on
    // the way in and again on the way out.
    vantor::store_and_swap<std::uint32_t>(base + patch + 4 * i, shader.words[i]);
  }
  // The routine may change any register, so the whole context is put back after the call.
  const PPCContext saved = scratch;
  // Aligns the guest stack pointer down to 16 bytes and moves it 0x400 lower, leaving a gap below
  // the caller's frame: 0x7000F238 becomes 0x7000EE30.
  scratch.r1.u64 = ((scratch.r1.u32 & ~0xFu) - 0x400) & 0xFFFFFFFFu;
  scratch.r3.u64 = shader.object;
  scratch.r4.u64 = patch;
  scratch.r5.u64 = declaration;
  scratch.r6.u64 = device + kDeviceStrides;
  scratch.r7.u64 = 0;
  routine(scratch, base);
  scratch = saved;
  std::uint32_t changed = 0;
  for (std::size_t i = 0; i < shader.words.size(); ++i) {
    const std::uint32_t word = vantor::load_and_swap<std::uint32_t>(base + patch + 4 * i);
    if (word != shader.words[i]) ++changed;
    // Overwrites the caller's record, which is why MatchVertexFetch passes a copy.
    shader.words[i] = word;
  }
  declaration_json = fmt::format(R"({{"declaration":{},"container_flags":{},"patched":true,"words_changed":{}}})",
                                 declaration, flags, changed);
  return true;
}

// ------------------------------------------------------------------ matching

namespace {

// What Derive concludes for one element. legacy is the typed host format, and converts says that
// format alone does not deliver the value, which clears legacy_complete. raw_allowed decides
// whether the element can be used through its descriptor at all.
struct Derived {
  std::uint32_t legacy = 0;
  bool has_legacy = false;
  bool converts = false;
  bool raw_allowed = false;
  Selectors selectors;
  Selectors swapped_selectors;
  bool swapped = false;
  bool template_flag = false;
  bool bit8 = false;
  std::int32_t texcoord_index = -1;
};

// Works in two passes over the same case split: the first picks the legacy format, the second the
// selectors and flags. A case changed in one usually needs its counterpart changed in the other.
Derived Derive(std::uint32_t usage, std::uint32_t usage_index, std::uint32_t w1) {
  Derived d;
  const std::uint32_t format = (w1 >> 16) & 0x3F;
  const bool is_signed = (w1 >> 12) & 1, integer = (w1 >> 13) & 1;
  // The packed and pair shortcuts apply only when bit 14 and bits 24 to 29 of the second word are
  // all clear.
  const bool plain = ((w1 >> 14) & 1) == 0 && ((w1 >> 24) & 0x3F) == 0;
  bool selector6 = false;
  // A single selector 6 rules out the pair case and the template step, since TemplateSwizzle has
  // no mapping for it.
  for (int k = 0; k < 4; ++k) selector6 = selector6 || Selector(w1, k) == 6;
  const bool direction = IsDirectionUsage(usage);
  const bool texcoord = usage == 5;
  const bool half = format == 25 || format == 26 || format == 31 || format == 32;
  const bool packed3 = format == 16 && plain && !direction;
  const bool packed4 = format == 7 && plain;
  const bool pair = !direction && !texcoord && (format == 25 || format == 26) && plain && !selector6;
  if (direction) {
    if (packed4) {
      d.legacy = 3, d.has_legacy = true, d.converts = true;
    } else {
      d.legacy = DirectionLegacyFormat(format);
      d.has_legacy = d.legacy != 0;
      d.converts = format == 16 || format == 31 || format == 32 || format == 25 || format == 26;
    }
  } else if (packed3 || pair || packed4) {
    d.legacy = 2, d.has_legacy = true, d.converts = true;
  } else if (!(half && !texcoord)) {
    // Reached by texture coordinates and by formats outside the half group. Other half-format
    // elements keep no legacy format and can only be used raw.
    d.legacy = TypedVertexFormat(format, integer, is_signed);
    d.has_legacy = d.legacy != 0;
  }
  const std::uint32_t n = VertexFormatComponents(format);
  if (direction) {
    if (format == 16 || packed4) {
      d.selectors = {0, 1, 2, 3}, d.bit8 = format == 16, d.raw_allowed = true;
    } else if (format == 31) {
      // Swapped selectors exchange neighbouring components, for a second descriptor kept beside
      // the normal one.
      d.selectors = {0, 1, 4, 5}, d.swapped_selectors = {1, 0, 4, 5}, d.swapped = true, d.raw_allowed = true;
    } else if (format == 32) {
      d.selectors = {0, 1, 2, 3}, d.swapped_selectors = {1, 0, 3, 2}, d.swapped = true, d.raw_allowed = true;
    } else if (format == 36 || format == 37 || format == 38 || format == 57) {
      d.selectors = FillSelectors(n, 4), d.raw_allowed = true;
    }
  } else if (packed3) {
    d.selectors = {0, 1, 2, 5}, d.raw_allowed = true;
  } else if (packed4) {
    d.selectors = {0, 1, 2, 3}, d.raw_allowed = true;
  } else if (texcoord && half) {
    d.selectors = FillSelectors(n, 5);
    // Four-component formats swap within both pairs. Two-component ones also exchange the fill
    // values, so 0, 1, 4, 5 becomes 1, 0, 5, 4.
    d.swapped_selectors = (format == 26 || format == 32) ? Selectors{1, 0, 3, 2} : Selectors{1, 0, 5, 4};
    d.swapped = true;
    d.texcoord_index = static_cast<std::int32_t>(usage_index);
    d.raw_allowed = d.has_legacy;
  } else if (pair || ((format == 31 || format == 32) && !selector6)) {
    // The zero selectors are placeholders; TemplateSwizzle replaces them using the identified
    // shader's swizzle.
    d.selectors = {0, 0, 0, 0}, d.template_flag = true, d.raw_allowed = true;
  } else if (half || !d.has_legacy) {
    // Leaves raw at 0 in MatchVertexFetch, which refuses the whole layout. Half formats with
    // selector 6 end here, as do formats without a typed equivalent.
    d.raw_allowed = false;
  } else {
    d.selectors = FillSelectors(n, 5), d.template_flag = !selector6, d.raw_allowed = true;
  }
  // Without a swapped form both descriptors come out equal, so a reader of swapped_descriptor gets
  // a valid value either way.
  if (!d.swapped) d.swapped_selectors = d.selectors;
  return d;
}

std::string ElementsDetail(const VertexLayout& layout) {
  return fmt::format(R"("elements":[{}])", layout.elements_json);
}

}  // namespace

// Fills the layout element by element and stops at the first one it cannot prove, leaving the
// earlier ones in place. The formats, strides and offsets come from the patched words, while the
// destination register to look for comes from the reference microcode.
void MatchVertexFetch(PPCContext& scratch, std::uint8_t* base, std::uint32_t device, const VertexShaderRecord& shader,
                      const ShaderPackageEntry* identified, VertexLayout& layout) {
  VertexShaderRecord patched = shader;
  if (!PatchVertexFetchWords(scratch, base, device, patched, layout.declaration_json)) {
    return RefuseVertexLayout(layout, "vertex-fetch-patch-unproved", R"("detail":null)");
  }
  layout.patched_microcode = patched.words;
  // The program header and its element entries, read with checked guest reads.
  std::uint32_t header = 0, first = 0, count = 0;
  // The order of the reads matters: the word at container + 24 is the header's offset, and the
  // element start and count are found relative to it.
  if (!ReadGuestWord(shader.container + 24, header) || !ReadGuestWord(shader.container + header + 24, first) ||
      !ReadGuestWord(shader.container + header + 28, count)) {
    return RefuseVertexLayout(layout, "vertex-elements-uncovered", R"("count":0)");
  }
  // At most 16 elements are accepted, which also bounds the guest reads below.
  if (count >= 17) return RefuseVertexLayout(layout, "vertex-elements-uncovered", fmt::format(R"("count":{})", count));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t entry = 0;
    // Computed in 64 bits so that a large start index cannot wrap round to a low address;
    // 0xFFFFFFFC is the last address where a whole word fits.
    const std::uint64_t at = std::uint64_t{shader.container} + header + 36 + 4ull * (std::uint64_t{first} + i);
    if (at > 0xFFFFFFFCull || !ReadGuestWord(static_cast<std::uint32_t>(at), entry)) {
      return RefuseVertexLayout(layout, "vertex-elements-uncovered", R"("count":0)");
    }
    entries.emplace_back(entry & 0xFFF, entry);
  }
  // Sorting by fetch address, the low 12 bits, is needed because a mini fetch inherits from the
  // full fetch before it.
  std::sort(entries.begin(), entries.end());
  const auto& words = patched.words;
  std::vector<PatchedFetch> records;
  std::int32_t carried_constant = -1;
  std::uint32_t carried_stride = 0;
  for (const auto& [address, entry] : entries) {
    // Addresses count three-word instructions: address 5 covers words 15 to 17.
    if (3ull * address + 2 >= words.size()) {
      return RefuseVertexLayout(layout, "vertex-element-invalid", fmt::format(R"("value":{})", entry));
    }
    PatchedFetch r;
    r.address = address;
    r.w0 = words[3 * address], r.w1 = words[3 * address + 1], r.w2 = words[3 * address + 2];
    r.mini = (r.w1 >> 30) & 1;
    if (!r.mini) {
      // Bits 20 to 24 choose a group of three and bits 25 to 26 the member: 31 and 2 give constant
      // 95. The stride is in words.
      carried_constant = static_cast<std::int32_t>(((r.w0 >> 20) & 0x1F) * 3 + ((r.w0 >> 25) & 0x3));
      carried_stride = r.w2 & 0xFF;
    }
    r.fetch_constant = carried_constant;
    r.stride = carried_stride;
    records.push_back(r);
  }
  const std::vector<std::uint32_t>& reference =
      identified != nullptr && !identified->microcode.empty() ? identified->microcode : shader.words;
  for (const auto& [address, entry] : entries) {
    const std::uint32_t usage = (entry >> 12) & 0xF, usage_index = (entry >> 16) & 0xF;
    // The length is tested again because the reference may be a different, shorter array than the
    // patched words. Usage has four bits, so 14 and 15 can occur.
    if (usage > 13 || 3ull * address + 2 >= reference.size()) {
      return RefuseVertexLayout(layout, "vertex-element-invalid", fmt::format(R"("value":{})", entry));
    }
    const std::uint32_t destination = (reference[3 * address] >> 12) & 0x7F;
    std::vector<const PatchedFetch*> candidates;
    for (const PatchedFetch& r : records) {
      // Matched by destination register, not by address, so a patched fetch may serve an element
      // declared at another address.
      if (((r.w0 >> 12) & 0x7F) == destination) candidates.push_back(&r);
    }
    if (candidates.size() > 1) {
      // Several fetches may fill different components of one register; the written mask tells them
      // apart.
      const std::uint32_t mask = WrittenMask(reference[3 * address + 1]);
      std::erase_if(candidates, [&](const PatchedFetch* r) { return WrittenMask(r->w1) != mask; });
    }
    // Neither a missing nor an ambiguous match is accepted.
    if (candidates.size() != 1) {
      return RefuseVertexLayout(layout, "vertex-fetch-match-unproved",
                                fmt::format(R"("address":{},"destination":{},"matches":{})", address, destination,
                                            candidates.size()));
    }
    const PatchedFetch& match = *candidates.front();
    const std::uint32_t format = (match.w1 >> 16) & 0x3F;
    const Derived d = Derive(usage, usage_index, match.w1);
    const std::uint32_t raw = d.raw_allowed && VertexFormatComponents(format) != 0
                                  ? RawVertexFormat(VertexFormatBytes(format))
                                  : 0;
    const bool is_signed = (match.w1 >> 12) & 1, integer = (match.w1 >> 13) & 1;
    const std::uint32_t descriptor = PackFetchDescriptor(format, is_signed, integer, d.bit8, d.selectors);
    const std::uint32_t offset = (match.w2 >> 8) & 0x7FFFFF;
    // The JSON is added before the checks below, so a refusal's detail includes the element that
    // caused it.
    if (!layout.elements_json.empty()) layout.elements_json += ',';
    layout.elements_json += fmt::format(
        R"({{"usage":{},"index":{},"address":{},"fetch":{},"xenos_format":{},"dxgi":{},"legacy_dxgi":{},)"
        R"("descriptor":{},"stride_words":{},"offset_words":{},"mini":{},"fetch_address":{},"words":[{},{},{}]}})",
        usage, usage_index, address, match.fetch_constant, format, raw, d.legacy, descriptor, match.stride, offset,
        match.mini, match.address, match.w0, match.w1, match.w2);
    // The constant is -1 here when a mini fetch had no full fetch before it, and 96 can arise from
    // the group sum, so both ends are tested.
    if (raw == 0 || (match.w0 & 0x1F) != 0 || match.fetch_constant < 0 || match.fetch_constant > 95 ||
        match.stride == 0) {
      return RefuseVertexLayout(layout, "vertex-fetch-uncovered", ElementsDetail(layout));
    }
    // Both sides are in bytes. Format 57 at word offset 6 ends at 12 + 24 = 36, which fits a
    // stride of 9 words but not one of 8.
    if (VertexFormatBytes(format) + 4ull * offset > 4ull * match.stride) {
      return RefuseVertexLayout(layout, "vertex-element-beyond-stride", ElementsDetail(layout));
    }
    const std::uint32_t constant = static_cast<std::uint32_t>(match.fetch_constant);
    // Constants get dense input slots in order of first use: 95, 94, 95 become slots 0, 1, 0.
    // strides runs parallel to fetch_constants.
    auto slot = std::find(layout.fetch_constants.begin(), layout.fetch_constants.end(), constant);
    if (slot == layout.fetch_constants.end()) {
      layout.fetch_constants.push_back(constant);
      layout.strides.push_back(4 * match.stride);
      // Taken afresh because push_back may have moved the storage and invalidated the iterator.
      slot = layout.fetch_constants.end() - 1;
    } else if (layout.strides[static_cast<std::size_t>(slot - layout.fetch_constants.begin())] != 4 * match.stride) {
      return RefuseVertexLayout(layout, "vertex-stride-conflict", ElementsDetail(layout));
    }
    const auto input_slot = static_cast<std::uint32_t>(slot - layout.fetch_constants.begin());
    // elements, legacy_elements and fetches grow together, so one index names the same element in
    // all three.
    layout.elements.push_back({kUsageNames[usage], usage_index, raw, input_slot, 4 * offset});
    layout.legacy_elements.push_back({kUsageNames[usage], usage_index, d.legacy, input_slot, 4 * offset});
    // Once false it stays false: a single element without a direct typed format rules out the
    // legacy set.
    if (layout.legacy_complete) layout.legacy_complete = d.has_legacy && !d.converts;
    VertexFetchDescriptor fetch;
    fetch.descriptor = descriptor;
    fetch.swapped_descriptor = PackFetchDescriptor(format, is_signed, integer, d.bit8, d.swapped_selectors);
    fetch.input_slot = input_slot;
    // The declared address, not the matched one, since TemplateSwizzle uses it to index the
    // reference microcode.
    fetch.address = address;
    fetch.components = VertexFormatComponents(format);
    fetch.destination_swizzle = match.w1 & 0xFFF;
    fetch.swapped = d.swapped;
    fetch.template_flag = d.template_flag;
    fetch.texcoord_index = d.texcoord_index;
    layout.fetches.push_back(fetch);
  }
}

void TemplateSwizzle(VertexLayout& layout, const ShaderPackageEntry& identified) {
  // Finds selectors that, passed through the identified shader's own swizzle, give the patched
  // swizzle. With reference 0, 1, 2, 5 and patched 2, 1, 0, 5 over four components, the descriptor
  // gets 2, 1, 0, 4. A refusal returns at once, leaving earlier fetches already rewritten.
  const std::vector<std::uint32_t>& reference = identified.microcode;
  for (VertexFetchDescriptor& fetch : layout.fetches) {
    if (fetch.template_flag == 0) continue;
    const std::uint64_t at = 3ull * fetch.address + 1;
    const auto refuse = [&](std::uint64_t value) {
      RefuseVertexLayout(layout, "vertex-template-swizzle-uncovered",
                         fmt::format(R"({},"template_swizzle":{})", ElementsDetail(layout), value));
    };
    if (at >= reference.size()) return refuse(4294967295u);
    const std::uint32_t r = reference[at];
    const std::uint32_t p = fetch.destination_swizzle;
    std::uint32_t map[4] = {4, 4, 4, 4};
    bool assigned[4] = {false, false, false, false};
    for (int k = 0; k < 4; ++k) {
      const std::uint32_t rs = Selector(r, k), ps = Selector(p, k);
      if (rs == 6) return refuse(r & 0xFFF);
      if (rs >= 4) {
        // Selectors from 4 up do not read a fetched component, so no descriptor can change their
        // outcome; both swizzles must already agree.
        if (ps != rs) return refuse(r & 0xFFF);
      } else if (assigned[rs]) {
        // A component read twice can carry only one value, so both uses must ask for the same
        // source.
        if (map[rs] != ps) return refuse(r & 0xFFF);
      } else {
        map[rs] = ps;
        assigned[rs] = true;
      }
    }
    std::uint32_t s[4];
    for (int j = 0; j < 4; ++j) {
      if (map[j] <= 3) {
        // A source the format does not supply is replaced by 4, as in FillSelectors.
        s[j] = map[j] < fetch.components ? map[j] : 4;
      } else {
        s[j] = map[j] == 5 ? 5 : 4;
      }
    }
    // Both descriptors get the same value, and the format and flag bits are kept.
    fetch.descriptor = fetch.swapped_descriptor =
        (fetch.descriptor & 0x1FF) | (s[0] << 9) | (s[1] << 12) | (s[2] << 15) | (s[3] << 18);
  }
}

// ------------------------------------------------------------------ the build

std::shared_ptr<const VertexLayout> BuildVertexLayout(PPCContext& scratch, std::uint8_t* base, std::uint32_t device,
                                                      ShaderEntry* entry, const VertexShaderRecord& shader,
                                                      bool bypass_cache, ShaderPackageEntry*& identified,
                                                      std::uint32_t& candidates, std::uint32_t& differing) {
  // On a cache hit this returns before identified, candidates and differing are touched, so
  // callers must not expect them to be filled then.
  auto& cache = Cache();
  VertexLayoutKey key;
  key.shader_object = shader.object;
  ReadGuestWord(device + kDeviceDeclaration, key.declaration);
  if (key.declaration != 0) ReadGuestWord(key.declaration + 48, key.declaration_tag);
  key.microcode_hash = entry != nullptr ? entry->microcode.identity_key : 0;
  for (std::uint32_t i = 0; i < 4; ++i) ReadGuestWord(device + kDeviceStrides + 4 * i, key.stride_words[i]);
  std::uint32_t flags = 0;
  ReadGuestWord(shader.container, flags);
  const bool no_patch = key.declaration == 0 || (flags & 0x40) != 0;
  // A zero tag prevents caching only when the patch would run, because only then does the
  // declaration shape the result.
  const bool cacheable = entry != nullptr && !bypass_cache && (key.declaration_tag != 0 || no_patch);
  // Unsigned 32-bit arithmetic wraps, and the shift keeps the top six bits, giving 0 to 63 for the
  // 64 slots.
  LayoutSlot& slot =
      layout_slots[(((key.declaration * 31u) ^ key.stride_words[0] ^ key.shader_object) * 0x9E3779B1u) >> 26];
  if (cacheable) {
    // Needs no lock because the slot belongs to this thread.
    if (slot.layout != nullptr && slot.key == key) {
      ++cache.reused;
      return slot.layout;
    }
    // The lock ends with this block and is not held during the build. Two threads can therefore
    // miss on one key and both build; the later store wins, and shared ownership keeps the other
    // result alive for its holders.
    std::lock_guard lock(cache.mutex);
    const auto found = cache.layouts.find(key);
    if (found != cache.layouts.end()) {
      ++cache.reused;
      slot = {key, found->second};
      return found->second;
    }
  }
  auto layout = std::make_shared<VertexLayout>();
  if (identified == nullptr && shader.object != 0) {
    identified = IdentifyShader(shader, kShaderStageVertex, candidates, differing);
    if (identified != nullptr) ++ShaderRegistryTotals().identified_tolerant;
    // Records the outcome on the entry even when identification returned null.
    if (entry != nullptr) {
      entry->package_entry = identified;
      entry->candidates = candidates;
      entry->fetch_words_differing = differing;
    }
  }
  MatchVertexFetch(scratch, base, device, shader, identified, *layout);
  if (layout->ok && identified != nullptr) TemplateSwizzle(*layout, *identified);
  // Taken once matching is finished, since these are copies and hashes that later changes to the
  // vectors would not reach.
  layout->shared_elements = ShareVertexElements(layout->elements);
  layout->shared_legacy_elements = ShareVertexElements(layout->legacy_elements);
  layout->elements_hash = HashVertexElements(layout->elements);
  layout->legacy_elements_hash = HashVertexElements(layout->legacy_elements);
  std::shared_ptr<const VertexLayout> result = std::move(layout);
  // Without an identified shader the template step was skipped, and the key does not record that;
  // storing the layout would keep serving it after identification succeeds. Refused layouts of
  // identified shaders are cached as well.
  if (cacheable && identified != nullptr) {
    std::lock_guard lock(cache.mutex);
    cache.layouts[key] = result;
    ++cache.built;
    slot = {key, result};
  } else {
    ++cache.uncached;
  }
  return result;
}

}  // namespace gpu

/*
 * Reduces a draw to an array of hashes over its arguments, shaders, constants, registers, indices
 * and vertex bytes, and folds them into the current frame's digest. RecordStateDraw supplies the
 * configured ranges and the shared frame; RecordStateDrawInto copies the device block once and
 * works from that copy. The order matters for vertex data: the patched microcode gives the fetch
 * elements, the index range gives the vertices, and both decide which stream bytes are hashed.
 * Frames inside the configured ranges also get a binary dump or JSON text. The shared frame is
 * changed only at the end, under its mutex.
 */
#include "gpu/diagnostics/state_draw.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <vantor/byte_order.h>
#include <vantor/memory.h>
#include <vantor/thread_state.h>

#include "gpu/diagnostics/start_probe.h"
#include "gpu/diagnostics/start_recognition.h"
#include "gpu/diagnostics/state_capture_config.h"
#include "gpu/diagnostics/state_routines.h"
#include "gpu/host/fnv1a.h"
#include "gpu/shaders/guest_shaders.h"

namespace gpu {
namespace {

constexpr std::uint64_t kPatchedStart = 0x9e3779b97f4a7c15ull;
// The last word used is the vertex shader's at 0x3190, so the copy ends at 0x3194.
constexpr std::uint32_t kDeviceBytes = 0x3194;
constexpr std::uint32_t kFetchConstants = 0x480;
constexpr std::uint32_t kVertexConstants = 0x780;
constexpr std::uint32_t kPixelConstants = 0x1780;
constexpr std::uint32_t kConstant40 = 0xA00;
constexpr std::uint32_t kRegisters2000 = 0x2880;
constexpr std::uint32_t kRegisters2100 = 0x28CC;
constexpr std::uint32_t kRegisters2200 = 0x2934;
constexpr std::uint32_t kRegisters2300 = 0x29B8;
constexpr std::uint32_t kDeclarationWord = 0x2E24;
constexpr std::uint32_t kStreamStrides = 0x30E8;
constexpr std::uint32_t kIndexBufferWord = 0x308C;
constexpr std::uint32_t kColourWord = 0x3090;
constexpr std::uint32_t kDepthWord = 0x30A0;
constexpr std::uint32_t kPixelShaderWord = 0x318C;
constexpr std::uint32_t kVertexShaderWord = 0x3190;
constexpr std::uint32_t kPatchAreaBytes = 65536;
constexpr std::uint32_t kMostIndices = 65536;
constexpr std::int64_t kMostStreamBytes = 4194304;
constexpr std::uint32_t kMostDumpedBytes = 16384;
constexpr std::uint32_t kPhysicalWindow = 0x20000000;

// The device block as one copy; an unreadable block reads as zeros.
class DeviceBlock {
 public:
  DeviceBlock(const StateDrawReads& reads, std::uint8_t* base, std::uint32_t device) : bytes_(kDeviceBytes, 0) {
    // Cleared again so that bytes of a partly done read cannot reach the hashes.
    if (!reads.guest(base, device, bytes_.data(), kDeviceBytes)) std::fill(bytes_.begin(), bytes_.end(), 0);
  }
  // Offsets are not checked here; a new one must keep its whole word below kDeviceBytes.
  std::uint32_t Word(std::uint32_t offset) const { return vantor::load_and_swap<std::uint32_t>(bytes_.data() + offset); }
  const std::uint8_t* At(std::uint32_t offset) const { return bytes_.data() + offset; }

 private:
  std::vector<std::uint8_t> bytes_;
};

bool ReadPhysicalView(std::uint8_t* base, std::uint32_t physical, void* destination, std::uint32_t size) {
  // The first test keeps the subtraction from wrapping; at 0x1FFFFFFF one byte is left, so a size
  // of 2 fails.
  if (physical > kPhysicalWindow - 1 || kPhysicalWindow - physical < size) return false;
  const std::vector<std::uint8_t> copy = CopyGuestRange(base, physical, size);
  if (copy.size() != size) return false;
  // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
  if (size != 0) std::memcpy(destination, copy.data(), size);
  return true;
}

bool ReadBoundShader(std::uint8_t* base, std::uint32_t object, std::uint8_t vertex, ShaderMicrocode& out) {
  return object != 0 && ReadShaderMicrocode(base, object, vertex, out, nullptr);
}

// Little-endian whatever the host: 0x01020304 is stored as 04 03 02 01.
void PutWord(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string DecimalWords(const DeviceBlock& device, std::uint32_t offset, std::uint32_t count) {
  std::string text;
  for (std::uint32_t i = 0; i < count; ++i) fmt::format_to(std::back_inserter(text), "{}{}", i ? "," : "", device.Word(offset + 4 * i));
  return text;
}

std::uint64_t HashWords(const std::uint32_t* words, std::size_t count) {
  std::uint64_t state = kFnvOffsetBasis;
  for (std::size_t i = 0; i < count; ++i) state = Fnv1a64Word(state, words[i]);
  return state;
}

// Keeps the low 29 bits and adds one 4096-byte page for addresses from 0xE0000000 up: 0xE0001000
// becomes 0x2000.
std::uint32_t PhysicalOf(std::uint32_t address) { return (address & 0x1FFFFFFF) + (address >= 0xE0000000u ? 4096 : 0); }

float FloatAt(const std::vector<std::uint8_t>& bytes, std::size_t at, bool swap) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, bytes.data() + at, 4);
  if (swap) bits = vantor::byte_swap(bits);
  return std::bit_cast<float>(bits);
}

// The vertices a draw touches, both ends included. `first` and `last` can be set while `usable` is
// false, when an index plus the offset falls below zero.
struct IndexRange {
  bool usable = false;
  std::int64_t first = -1;
  std::int64_t last = -1;
};

// Answers 4 without an index buffer and 3 when it cannot be read, in place of a hash; `range` then
// keeps its unusable default.
std::uint64_t HashIndices(const StateDrawReads& reads, std::uint8_t* base, const DeviceBlock& device,
                          const PPCContext& ctx, IndexRange& range) {
  const std::uint32_t object = device.Word(kIndexBufferWord);
  if (object == 0) return 4;
  std::uint32_t header = 0, address = 0;
  if (!ReadGuestWord(reads.guest, base, object, header) || !ReadGuestWord(reads.guest, base, object + 0x18, address))
    return 3;
  const std::uint32_t size = (header & 0x80000000u) != 0 ? 4 : 2;
  const std::uint32_t endian = (header >> 29) & 3;
  // Indices past the first 65536 enter neither the hash nor the range.
  const std::uint32_t count = std::min(ctx.r7.u32, kMostIndices);
  // Computed in 64 bits so that a large first index cannot wrap back into the physical window.
  const std::uint64_t start = std::uint64_t{PhysicalOf(address)} + std::uint64_t{ctx.r6.u32} * size;
  std::vector<std::uint8_t> bytes(std::size_t{count} * size);
  if (start >= kPhysicalWindow || !reads.physical(base, static_cast<std::uint32_t>(start), bytes.data(),
                                                  static_cast<std::uint32_t>(bytes.size())))
    return 3;
  // Mixing in the byte order makes equal bytes with a different order hash differently.
  const std::uint64_t hash = Fnv1a64(kFnvOffsetBasis, bytes.data(), bytes.size()) ^ endian;
  if (count == 0) return hash;
  std::uint32_t lowest = 0xFFFFFFFFu, highest = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Bytes are swapped for order 1 with 16-bit indices and order 2 with 32-bit ones; other
    // combinations are used as stored.
    std::uint32_t index = 0;
    if (size == 2) {
      std::uint16_t half = 0;
      std::memcpy(&half, bytes.data() + 2 * i, 2);
      index = endian == 1 ? vantor::byte_swap(half) : half;
    } else {
      std::memcpy(&index, bytes.data() + 4 * i, 4);
      if (endian == 2) index = vantor::byte_swap(index);
    }
    lowest = std::min(lowest, index);
    highest = std::max(highest, index);
  }
  // The offset is signed: a lowest index of 3 with r5 holding -5 gives first = -2, which makes the
  // range unusable.
  const std::int64_t offset = static_cast<std::int32_t>(ctx.r5.u32);
  range.first = std::int64_t{lowest} + offset;
  range.last = std::int64_t{highest} + offset;
  range.usable = range.first >= 0 && range.last >= range.first;
  return hash;
}

// Appends the minimum and maximum of the first two floats of each matching element. The three
// accepted formats are 8, 16 and 12 bytes long in StateVertexFormatBytes, so two floats fit in
// each.
void Extents(const std::vector<StateFetchElement>& elements, std::uint32_t slot, std::uint32_t endian,
             const std::vector<std::uint8_t>& copy, std::uint32_t stride, std::string& text) {
  for (const StateFetchElement& element : elements) {
    if (element.slot != slot || (element.format != 37 && element.format != 38 && element.format != 57)) continue;
    float low[2] = {0, 0}, high[2] = {0, 0};
    std::uint64_t examined = 0;
    const std::size_t length = copy.size();
    for (std::uint64_t i = 0;; ++i) {
      const std::uint64_t at = i * stride + 4ull * element.offset;
      // The first vertex needs just its 8 bytes inside the copy; later ones need their whole
      // stride as well.
      if (at + 8 > length || (i > 0 && (i + 1) * stride > length)) break;
      for (int c = 0; c < 2; ++c) {
        const float value = FloatAt(copy, at + 4 * c, endian == 2);
        // The first vertex sets both bounds, so the initial zeros do not widen the result.
        low[c] = examined == 0 ? value : std::min(low[c], value);
        high[c] = examined == 0 ? value : std::max(high[c], value);
      }
      ++examined;
      // With stride 0 the position would not move and the loop would not end.
      if (stride == 0) break;
    }
    fmt::format_to(std::back_inserter(text),
                   "{}{{\"fetch\":{},\"offset\":{},\"format\":{},\"endian\":{},\"vertices\":{},\"min\":[{},{}],"
                   "\"max\":[{},{}]}}",
                   text.empty() ? "" : ",", slot, element.offset, element.format, endian, examined,
                   StateFloatText(low[0]), StateFloatText(low[1]), StateFloatText(high[0]), StateFloatText(high[1]));
  }
}

std::mutex& PatchMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

StateFrameAccumulator& CurrentStateFrame() {
  static StateFrameAccumulator frame;
  return frame;
}

std::mutex& StateFrameMutex() {
  static std::mutex mutex;
  return mutex;
}

std::atomic<std::int64_t>& StateFrameIndex() {
  // Starts at -1, which lies in no dump or raster range, because those count from frame 1.
  static std::atomic<std::int64_t> index{-1};
  return index;
}

// Answers 0 for a format not listed; RecordStateDrawInto then takes 16 bytes for the element.
std::uint32_t StateVertexFormatBytes(std::uint32_t format) {
  switch (format) {
    case 6: case 7: case 16: case 17: case 25: case 31: case 33: case 36: return 4;
    case 26: case 32: case 34: case 37: return 8;
    case 57: return 12;
    case 35: case 38: return 16;
    default: return 0;
  }
}

std::string StateFloatText(float value) {
  // JSON has no infinity or NaN. For finite values to_chars gives the shortest text that reads
  // back as the same float, independent of the locale.
  if (!std::isfinite(value)) return "null";
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// Finds the vertex fetches through the table in the shader's container and decodes them from
// `words`, which may be the original or the patched microcode. When it answers false, both outputs
// may hold a partial list.
bool ReadVertexFetches(std::uint8_t* base, const ShaderMicrocode& shader, const std::vector<std::uint32_t>& words,
                       std::vector<std::uint32_t>& word_indices, std::vector<StateFetchElement>& elements,
                       GuestReader read) {
  word_indices.clear();
  elements.clear();
  const std::uint32_t c = shader.container;
  std::uint32_t relative = 0, table[2] = {0, 0};
  if (!ReadGuestWord(read, base, c + 24, relative)) return false;
  const std::uint32_t t = c + relative;
  if (!ReadGuestWords(read, base, t + 24, table, 2)) return false;
  const std::uint32_t first = table[0], count = table[1];
  if (count > 16) return false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t entry = 0;
    if (!ReadGuestWord(read, base, t + 36 + 4 * (first + i), entry)) return false;
    pairs.emplace_back(entry & 0xFFF, entry);
  }
  // The low 12 bits are the instruction's location, so sorting gives program order, which the
  // carried-over slot and stride below depend on.
  std::sort(pairs.begin(), pairs.end());
  std::uint32_t slot = 0xFFFFFFFFu, stride = 0;
  for (const auto& [location, entry] : pairs) {
    // An instruction takes three words: location 5 covers words 15 to 17.
    const std::uint64_t at = 3ull * location;
    if (at + 2 >= words.size()) return false;
    for (std::uint32_t i = 0; i < 3; ++i) word_indices.push_back(static_cast<std::uint32_t>(at + i));
    const std::uint32_t w0 = words[at], w1 = words[at + 1], w2 = words[at + 2];
    // With this bit set, the fetch reuses the slot and stride of the one before it. A first fetch
    // with the bit set finds the initial out-of-range slot and is refused below.
    if ((w1 & 0x40000000u) == 0) {
      slot = ((w0 >> 20) & 0x1F) * 3 + ((w0 >> 25) & 3);
      stride = w2 & 0xFF;
    }
    // Group 31 with index 2 gives slot 95, the last of the 96 entries; index 3 there would give
    // 96.
    if (slot > 95) return false;
    const std::uint32_t format = (w1 >> 16) & 0x3F;
    elements.push_back({slot, stride, (w2 >> 8) & 0x7FFFFF, format, StateVertexFormatBytes(format)});
  }
  return true;
}

// Runs the fetch_patch routine on a guest copy of the microcode and reads the outcome into
// `patched`. It also answers true, with the words unchanged, when there is no declaration or the
// container's first word has bit 0x40 set.
bool ApplyTitleFetchPatch(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, const ShaderMicrocode& shader,
                          std::vector<std::uint32_t>& patched, GuestReader read) {
  patched = shader.words;
  std::uint32_t declaration = 0, magic = 0;
  if (!ReadGuestWord(read, base, device + kDeclarationWord, declaration) ||
      !ReadGuestWord(read, base, shader.container, magic))
    return false;
  if (declaration == 0 || (magic & 0x40) != 0) return true;
  if (patched.size() * 4 > kPatchAreaBytes) return false;
  const StateCaptureRoutines& routines = CurrentStateCaptureRoutines();
  if (routines.fetch_patch == nullptr) return false;
  // One guest area serves all threads, so the lock is held from filling it until the patched words
  // are read back.
  std::lock_guard lock(PatchMutex());
  static std::uint32_t area = 0;
  // Allocated once and then reused; after a failed allocation `area` is still 0, and the next call
  // tries again.
  if (area == 0) {
    const auto* state = vantor::runtime::ThreadState::Get();
    if (state == nullptr || state->memory() == nullptr) return false;
    area = state->memory()->SystemHeapAlloc(kPatchAreaBytes, 4096, vantor::memory::kSystemHeapVirtual);
    if (area == 0) return false;
  }
  for (std::size_t i = 0; i < patched.size(); ++i) vantor::store_and_swap<std::uint32_t>(base + area + 4 * i, patched[i]);
  // The routine runs on the caller's own context, so all registers are saved and put back;
  // otherwise the draw would continue with the routine's values.
  const PPCContext saved = ctx;
  // Aligns the stack pointer to 16 bytes and moves 1024 bytes below the current frame: 0x70001238
  // becomes 0x70000E30.
  ctx.r1.u64 = (ctx.r1.u32 & ~15u) - 1024;
  ctx.r3.u64 = shader.object;
  ctx.r4.u64 = area;
  ctx.r5.u64 = declaration;
  ctx.r6.u64 = device + kStreamStrides;
  ctx.r7.u64 = 0;
  routines.fetch_patch(ctx, base);
  ctx = saved;
  for (std::size_t i = 0; i < patched.size(); ++i) patched[i] = vantor::load_and_swap<std::uint32_t>(base + area + 4 * i);
  return true;
}

// Words listed in `zeroed` count as 0, so programs that differ only in their vertex fetch
// instructions get the same word hash; the container's hash is mixed in last.
std::uint64_t HashShaderProgram(const ShaderMicrocode& shader, const std::vector<std::uint32_t>& zeroed) {
  if (shader.words.empty()) return shader.container_hash ^ 0xaf63bd4c8601b7dfull;
  std::vector<std::uint32_t> words = shader.words;
  for (const std::uint32_t index : zeroed)
    if (index < words.size()) words[index] = 0;
  std::uint64_t state = HashWords(words.data(), words.size());
  state *= kFnvPrime;
  return state ^ shader.container_hash;
}

void RecordStateDrawInto(PPCContext& ctx, std::uint8_t* base, std::uint32_t kind, const StateDrawTarget& target,
                         const StateDrawReads& given) {
  StateDrawReads reads = given;
  if (reads.physical == nullptr) reads.physical = ReadPhysicalView;
  if (reads.shader == nullptr) reads.shader = ReadBoundShader;
  const std::uint32_t device_address = ctx.r3.u32;
  const DeviceBlock device(reads, base, device_address);
  // For the other kinds r7 is replaced by 0, so a leftover register value does not change the hash
  // or the dump.
  const std::uint32_t r7 = kind == 0 ? ctx.r7.u32 : 0;
  const std::uint32_t lr = static_cast<std::uint32_t>(ctx.lr);
  // Components that are not computed stay 0, such as 2 without a readable pixel shader or 8 for
  // kinds other than 0.
  StateDrawComponents components{};
  {
    const std::uint32_t args[6] = {kind, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, r7, 0};
    components[0] = HashWords(args, 6);
  }

  ShaderMicrocode vertex, pixel;
  const bool vertex_read = reads.shader(base, device.Word(kVertexShaderWord), 1, vertex);
  std::vector<std::uint32_t> fetch_words;
  std::vector<StateFetchElement> elements;
  bool patched = false;
  // The first pass lists the fetch words to blank in the program hash; the second decodes the
  // patched words into the elements used for the streams. If patching fails the elements are
  // dropped, so no stream is read.
  if (vertex_read && ReadVertexFetches(base, vertex, vertex.words, fetch_words, elements, reads.guest)) {
    std::vector<std::uint32_t> patched_words, unused;
    patched = ApplyTitleFetchPatch(ctx, base, device_address, vertex, patched_words, reads.guest) &&
              ReadVertexFetches(base, vertex, patched_words, unused, elements, reads.guest);
    if (!patched) elements.clear();
  } else {
    elements.clear();
  }
  if (vertex_read) components[1] = HashShaderProgram(vertex, fetch_words);
  const bool pixel_read = reads.shader(base, device.Word(kPixelShaderWord), 0, pixel);
  if (pixel_read) components[2] = HashShaderProgram(pixel, {});
  components[3] = Fnv1a64(kFnvOffsetBasis, device.At(kVertexConstants), 4096);
  components[4] = Fnv1a64(kFnvOffsetBasis, device.At(kPixelConstants), 4096);

  std::uint32_t fetch[192];
  for (std::uint32_t i = 0; i < 192; ++i) fetch[i] = device.Word(kFetchConstants + 4 * i);
  // Cuts each six-word group to what should be compared. Type 2 keeps the low 12 bits of words 1
  // and 5; type 3 packs three two-word vertex entries, whose address words shrink to their type
  // bits, since the stream contents are hashed separately.
  for (std::uint32_t c = 0; c < 32; ++c) {
    std::uint32_t* f = fetch + 6 * c;
    if ((f[0] & 3) == 2) {
      f[1] &= 0xFFF;
      f[5] &= 0xFFF;
    } else if ((f[0] & 3) == 3) {
      f[0] = 3;
      for (int w : {2, 4})
        if ((f[w] & 3) == 3) f[w] = 3;
    }
  }
  components[5] = HashWords(fetch, 192);
  std::uint32_t registers[52];
  // These 40 words run on into the block at kRegisters2100, which begins 76 bytes, or 19 words,
  // after kRegisters2000.
  for (std::uint32_t i = 0; i < 40; ++i) registers[i] = device.Word(kRegisters2000 + 4 * i);
  for (std::uint32_t i = 0; i < 12; ++i) registers[40 + i] = device.Word(kRegisters2200 + 4 * i);
  components[6] = HashWords(registers, 52);

  IndexRange range;
  if (kind == 0) {
    components[8] = HashIndices(reads, base, device, ctx, range);
  } else if (kind == 1 && ctx.r6.u32 != 0) {
    // Here r5 is the first vertex and r6 the count: 10 and 4 give vertices 10 to 13.
    range.first = ctx.r5.u32;
    range.last = std::int64_t{ctx.r5.u32} + ctx.r6.u32 - 1;
    range.usable = true;
  }

  const std::int64_t k = target.frame_index;
  // An unset range starts at -1 and fails the first test.
  const bool dumped = target.dump_first > 0 && target.dump_first <= k && k <= target.dump_last;
  const bool rastered = target.raster_first > 0 && target.raster_first <= k && k <= target.raster_last;
  // Each slot is listed once, in the order the elements first use it; the hash, the dump and the
  // extents follow this order. Kind 2 lists none.
  std::vector<std::uint32_t> slots;
  if (kind != 2)
    for (const StateFetchElement& element : elements)
      if (std::find(slots.begin(), slots.end(), element.slot) == slots.end()) slots.push_back(element.slot);
  // A draw's dump is seven words, then for each slot four words and up to 16384 stream bytes, and
  // finally 4096 bytes of vertex constants.
  std::vector<std::uint8_t> dump;
  if (dumped)
    for (const std::uint32_t word : {kind, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, r7, lr,
                                     static_cast<std::uint32_t>(slots.size())})
      PutWord(dump, word);

  // The different seeds keep patched and unpatched draws apart even when no slot is hashed.
  std::uint64_t vb = patched ? kPatchedStart : 1;
  std::string extents;
  for (const std::uint32_t slot : slots) {
    const auto element = std::find_if(elements.begin(), elements.end(), [&](const auto& e) { return e.slot == slot; });
    const std::uint32_t stride = 4 * element->stride;
    // Slot 95 lies at 0x480 + 24 * 31 + 8 * 2 = 0x778, the last entry before the vertex constants
    // at 0x780.
    const std::uint32_t constant = kFetchConstants + 24 * (slot / 3) + 8 * (slot % 3);
    const std::uint32_t address_word = device.Word(constant), size_word = device.Word(constant + 4);
    const std::uint32_t size = size_word & 0x3FFFFFC, endian = size_word & 3;
    const std::uint32_t key[4] = {slot, size, endian, stride};
    vb = (HashWords(key, 4) ^ vb) * kFnvPrime;
    // Vertices 10 to 13 with a stride of 16 give bytes 160 to 224, a length of 64. An unusable
    // range gives end 0, so the length is not positive and nothing is copied.
    const std::int64_t begin = range.first >= 0 ? range.first * stride : 0;
    const std::int64_t end = range.usable ? (range.last + 1) * stride : 0;
    const std::int64_t length = end - begin;
    std::vector<std::uint8_t> copy;
    bool copied = false;
    if (length > 0 && stride > 0 && end <= size && length <= kMostStreamBytes && (address_word & 3) == 3) {
      const std::uint64_t physical = std::uint64_t{address_word & 0x1FFFFFFC} + static_cast<std::uint64_t>(begin);
      copy.resize(static_cast<std::size_t>(length));
      copied = physical < kPhysicalWindow &&
               reads.physical(base, static_cast<std::uint32_t>(physical), copy.data(), static_cast<std::uint32_t>(length));
    }
    if (copied) {
      std::vector<std::uint8_t> gathered;
      // Gathers just the bytes the slot's elements fetch, vertex by vertex, so differences in
      // unused bytes between them do not change the hash.
      for (std::size_t o = 0; o + stride <= copy.size(); o += stride) {
        for (const StateFetchElement& e : elements) {
          if (e.slot != slot) continue;
          const std::size_t from = o + 4 * std::size_t{e.offset}, bytes = e.bytes != 0 ? e.bytes : 16;
          if (from + bytes <= copy.size()) gathered.insert(gathered.end(), copy.begin() + from, copy.begin() + from + bytes);
        }
      }
      vb = (Fnv1a64(kFnvOffsetBasis, gathered.data(), gathered.size()) ^ vb) * kFnvPrime;
      if (rastered) Extents(elements, slot, endian, copy, stride, extents);
    } else {
      // A stream that was not copied still changes the hash, through the marker 2.
      vb = (vb ^ 2) * kFnvPrime;
    }
    if (dumped) {
      // `copy` may already have its full size when the read failed; n = 0 keeps that content out
      // of the dump.
      const std::uint32_t n = copied ? static_cast<std::uint32_t>(std::min<std::int64_t>(length, kMostDumpedBytes)) : 0;
      for (const std::uint32_t word : {slot, size, endian, n}) PutWord(dump, word);
      dump.insert(dump.end(), copy.begin(), copy.begin() + n);
    }
  }
  components[7] = vb;

  bool candidate = false, red = false;
  // A matching draw is counted in the frame as red or white, depending on constant c40.
  if (kind == 0 && MatchesStartSignature(reads.guest, base, device_address, 1, lr, ctx.r4.u32, ctx.r7.u32)) {
    candidate = true;
    std::uint32_t c40[4];
    for (std::uint32_t i = 0; i < 4; ++i) c40[i] = device.Word(kConstant40 + 4 * i);
    red = IsStartRed(c40);
  }
  if (dumped) dump.insert(dump.end(), device.At(kVertexConstants), device.At(kVertexConstants) + 4096);
  std::string raster;
  // Holds the object without its opening brace: the draw number is known only under the mutex,
  // where that first part is put in front.
  if (rastered) {
    raster = fmt::format(
        "\"kind\":{},\"args\":[{},{},{},{}],\"lr\":{},\"color\":{},\"depth\":{},\"vs\":\"{:016x}\",\"ps\":\"{:016x}\","
        "\"r2000\":[{}],\"r2100\":[{}],\"r2200\":[{}],\"r2300\":[{}],\"c0_c3\":[{}],\"extents\":[{}]}}",
        kind, ctx.r4.u32, ctx.r5.u32, ctx.r6.u32, r7, lr, device.Word(kColourWord), device.Word(kDepthWord),
        vertex_read ? vertex.container_hash : 0, pixel_read ? pixel.container_hash : 0,
        DecimalWords(device, kRegisters2000, 19), DecimalWords(device, kRegisters2100, 21),
        DecimalWords(device, kRegisters2200, 12), DecimalWords(device, kRegisters2300, 8),
        DecimalWords(device, kVertexConstants, 16), extents);
  }

  // Guest reads are finished by now, so the lock covers just the update. The digest depends on
  // order: draws from several threads enter it as they obtain this lock.
  std::lock_guard lock(*target.mutex);
  StateFrameAccumulator& frame = *target.frame;
  for (const std::uint64_t component : components) frame.digest = Fnv1a64Long(frame.digest, component);
  if (rastered)
    frame.raster += fmt::format("{}{{\"draw\":{},\"candidate\":{},\"red\":{},{}", frame.raster.empty() ? "" : ",\n",
                                frame.draws, candidate, red, raster);
  frame.draws += 1;
  if (candidate && red) frame.red += 1;
  if (candidate && !red) frame.white += 1;
  frame.components.push_back(components);
  if (dumped) frame.dump.insert(frame.dump.end(), dump.begin(), dump.end());
}

void RecordStateDraw(PPCContext& ctx, std::uint8_t* base, std::uint32_t kind) {
  const StateCaptureConfig& config = CurrentStateCaptureConfig();
  if (config.frames == 0) return;
  StateDrawTarget target;
  target.frame_index = StateFrameIndex().load();
  target.dump_first = config.dump_first;
  target.dump_last = config.dump_last;
  target.raster_first = config.raster_first;
  target.raster_last = config.raster_last;
  target.frame = &CurrentStateFrame();
  target.mutex = &StateFrameMutex();
  RecordStateDrawInto(ctx, base, kind, target, StateDrawReads{});
}

}  // namespace gpu

/*
 * Decides from a draw's arguments and device words whether it belongs to the start sequence,
 * counts sightings of the start shader pair, and copies the microcode out of a bound shader
 * object. MatchStartDraw is the diagnostics gate in front of MatchesStartSignature, which takes
 * its reader as a parameter and so can run over other memory. The sightings live in two atomics
 * that NoteStartShaders writes and the two getters read without a lock. ReadStartShader goes from
 * the binding to the container header, then to the metadata, then to physical memory, with range
 * checks between the steps.
 */
#include "gpu/diagnostics/start_recognition.h"

#include <atomic>
#include <bit>
#include <cmath>

#include "gpu/diagnostics/start_probe.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/title_loading.h"

namespace gpu {
namespace {

constexpr std::uint32_t kFetchConstant0 = 0x480;
constexpr std::uint32_t kConstant38 = 0x9E0;  // c38, c39, c40: twelve words
constexpr std::uint32_t kOne = 0x3F800000;
constexpr std::uint32_t kSignBit = 0x80000000;

constexpr std::uint32_t kStartPrimitive = 4;
constexpr std::uint32_t kStartIndexCount = 96;

// Fetch constant 0 of the start draws: the atlas texture's words.
bool IsStartFetchConstant(const std::uint32_t* f) {
  // Only the low twelve bits of word 1 are compared, so its upper twenty may differ from draw to
  // draw; the other five words must match exactly.
  return f[0] == 0x08000002 && (f[1] & 0xFFF) == 0x002 && f[2] == 0x001FE3FF && f[3] == 0x00A80248 &&
         f[4] == 0x00000003 && f[5] == 0x00000218;
}

std::atomic<std::uint64_t> sightings{0};
std::atomic<std::uint64_t> first_sighting_swap{0};

// Where a shader object keeps its fields: vertex and pixel objects differ.
struct ShaderLayout {
  std::uint32_t relative_metadata;
  std::uint32_t code_base;
  std::uint32_t container;
  std::uint32_t highest_binding;
  std::uint32_t magic;
};
// The highest binding is where the eight header words still end inside 32 bits: 0xFFFFFC78 + 0x368
// = 0xFFFFFFE0, and 32 more bytes reach exactly 2^32. A changed container offset needs a new
// limit.
constexpr ShaderLayout kVertexLayout{0x380, 0x20, 0x368, 0xFFFFFC78, 0x102A1101};
constexpr ShaderLayout kPixelLayout{0x40, 0x18, 0x28, 0xFFFFFFB8, 0x102A1100};
constexpr std::uint32_t kMetadataLimit = 0x4000;
constexpr std::uint32_t kMicrocodeLimit = 0x10000;

}  // namespace

bool IsStartRed(const std::uint32_t* c40) {
  const float r = std::bit_cast<float>(c40[0]);
  // Green and blue are compared with the sign bit masked off, so 0x80000000 (minus zero) passes as
  // zero. Red is tested as a float: 0x3F000000 is 0.5 and passes, while zero, infinity and NaN
  // fail.
  return std::isfinite(r) && r > 0.0f && r <= 1.0f && (c40[1] & ~kSignBit) == 0 && (c40[2] & ~kSignBit) == 0 &&
         c40[3] == kOne;
}

bool IsStartWhite(const std::uint32_t* c40) {
  return c40[0] == kOne && c40[1] == kOne && c40[2] == kOne && c40[3] == kOne;
}

bool MatchesStartSignature(GuestReader read, std::uint8_t* base, std::uint32_t device, std::uint8_t indexed,
                           std::uint32_t lr, std::uint32_t primitive, std::uint32_t count) {
  // The plain argument tests come first, so a draw that fails them costs no guest read.
  if (indexed != 1 || lr != kStartDrawSite || primitive != kStartPrimitive || count != kStartIndexCount) return false;
  std::uint32_t fetch[6];
  std::uint32_t constants[12];
  if (!ReadGuestWords(read, base, device + kFetchConstant0, fetch, 6) || !IsStartFetchConstant(fetch)) return false;
  if (!ReadGuestWords(read, base, device + kConstant38, constants, 12)) return false;
  // c38 must be four times 1.0 and c39 four zero words. Unlike IsStartRed, this compares whole bit
  // patterns, so a minus zero in c39 fails.
  for (int i = 0; i < 4; ++i)
    if (constants[i] != kOne || constants[4 + i] != 0) return false;
  return IsStartRed(constants + 8) || IsStartWhite(constants + 8);
}

bool MatchStartDraw(std::uint8_t* base, std::uint32_t device, std::uint8_t indexed, std::uint32_t lr,
                    std::uint32_t primitive, std::uint32_t count) {
  // The short circuit keeps guest memory untouched while diagnostics are off.
  return DiagnosticsOn() && MatchesStartSignature(ReadCheckedGuest, base, device, indexed, lr, primitive, count);
}

void NoteStartShaders(std::string_view vertex, std::string_view pixel) {
  if (vertex != kStartVertexShader || pixel != kStartPixelShader) return;
  // fetch_add returns the count before the addition, so exactly one caller sees 0 and stores the
  // swap number, even when threads race. The count rises before the swap is stored, so a reader
  // can briefly see a sighting with the swap still 0.
  if (sightings.fetch_add(1) == 0) first_sighting_swap.exchange(host::SwapCount());
}

std::uint64_t StartPairSightings() { return sightings.load(); }
std::uint64_t StartPairFirstSwap() { return first_sighting_swap.load(); }

std::uint32_t GuestPhysicalAddress(std::uint32_t address) {
  // The second term carries into bit 12 only from 0xE0000000 on: 0xE00 + 0x200 = 0x1000, whereas
  // 0xDFF + 0x200 = 0xFFF leaves it clear. So 0xA0001000 gives 0x1000 and 0xE0001000 gives 0x2000.
  return (address & 0x1FFFFFFF) + ((((address >> 20) + 0x200) & 0x1000));
}

bool ReadStartShader(std::uint8_t* base, std::uint32_t binding, bool vertex, StartShaderRead& record,
                     GuestReader read) {
  // Clearing the record first means a failed read shows only what this call got to, never values
  // of an earlier shader.
  record = StartShaderRead{};
  record.binding = binding;
  const ShaderLayout& layout = vertex ? kVertexLayout : kPixelLayout;
  if (binding == 0 || binding > layout.highest_binding) return false;
  const std::uint32_t container = binding + layout.container;
  if (!ReadGuestWord(read, base, binding + layout.relative_metadata, record.relative_metadata) ||
      !ReadGuestWord(read, base, binding + layout.code_base, record.code_base) ||
      !ReadGuestWords(read, base, container, record.container_header_words.data(), 8)) {
    return false;
  }
  const auto& header = record.container_header_words;
  // Header word 1 must reach past the eight metadata words, 32 bytes from relative_metadata. The
  // limit is tested first, which also keeps that sum from overflowing.
  if (record.relative_metadata > kMetadataLimit || header[0] != layout.magic ||
      header[1] < record.relative_metadata + 32) {
    return false;
  }
  record.metadata_address = container + record.relative_metadata;
  if (!ReadGuestWords(read, base, record.metadata_address, record.metadata_words.data(), 8)) return false;
  // Held in 64 bits so that the sums below cannot wrap and slip under their limits; the last test
  // also makes the narrowing cast to a 32-bit address lossless.
  const std::uint64_t offset = record.metadata_words[0];
  const std::uint64_t length = record.metadata_words[1];
  if (length < 1 || length > kMicrocodeLimit || length % 4 != 0 || offset + length > header[2] ||
      offset + record.code_base >= (1ull << 32)) {
    return false;
  }
  record.physical = GuestPhysicalAddress(static_cast<std::uint32_t>(offset + record.code_base));
  record.bytes = CopyGuestRange(base, record.physical, static_cast<std::uint32_t>(length));
  // A copy of any other size than asked for counts as a failed read, though the bytes obtained
  // stay in the record.
  record.read = record.bytes.size() == length;
  return record.read;
}

}  // namespace gpu

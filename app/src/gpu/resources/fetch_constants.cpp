/*
 * Tracks the title's 32 texture fetch constants in two stages. CaptureFetchConstants reads guest
 * memory, compares it with the capture shadow and puts only the differing constants into a
 * snapshot; Commit later copies those into the fetch shadow, which the lookup functions read.
 * Because the capture shadow moves on at capture time, snapshots must be committed in the order
 * they were taken and none may be dropped. The rest converts constant addresses to physical ones,
 * describes a constant as JSON and decides whether captures are verified.
 */
#include "gpu/resources/fetch_constants.h"

#include <fmt/format.h>

#include <cstring>

#include "gpu/diagnostics/measure_swaps.h"
#include "gpu/host/measurement.h"
#include "platform/environment.h"
#include "vantor/byte_order.h"

namespace gpu {
namespace {

struct CaptureShadow {
  std::array<FetchConstant, kFetchConstantCount> constants{};
  bool primed = false;
};

// Only the counters are atomic. The constants and versions are plain arrays, so Commit and the
// readers must run on one thread or be ordered by their callers.
struct FetchShadow {
  std::array<FetchConstant, kFetchConstantCount> constants{};
  std::array<std::uint64_t, kFetchConstantCount> versions{};
  std::atomic<std::uint64_t> version{0};
  std::atomic<std::uint64_t> refreshes{0};
  std::atomic<std::uint64_t> full{0};
  std::atomic<std::uint64_t> slot_changes{0};
};

CaptureShadow& Captured() {
  static CaptureShadow shadow;
  return shadow;
}

FetchShadow& Shadow() {
  static FetchShadow shadow;
  return shadow;
}

FetchConstant GuestConstant(const std::uint8_t* base, std::uint32_t device, std::uint32_t index) {
  FetchConstant words{};
  for (std::uint32_t i = 0; i < 6; ++i) {
    // A constant takes 24 bytes, six big-endian words, so constant 2 starts at device + 0x480 + 48
    // = device + 0x4B0.
    words[i] = vantor::load_and_swap<std::uint32_t>(base + device + kFetchConstantsOffset + 24 * index + 4 * i);
  }
  return words;
}

// Sign-extends a field of `bits` bits; the bits above it must be zero. With 6 bits, 0x3F ^ 0x20 =
// 0x1F, and 0x1F - 0x20 = -1.
std::int32_t Signed(std::uint32_t value, std::uint32_t bits) {
  const std::uint32_t sign = 1u << (bits - 1);
  return static_cast<std::int32_t>((value ^ sign) - sign);
}

}  // namespace

void CaptureFetchConstants(const std::uint8_t* base, std::uint32_t device, std::uint32_t dirty, bool full,
                           FetchConstantSnapshot& snapshot) {
  CaptureShadow& shadow = Captured();
  // The first capture is forced to be full, since the shadow holds nothing from the guest yet.
  full = full || !shadow.primed;
  if (dirty == 0 && !full) return;
  snapshot.captured = 1;
  snapshot.full = full ? 1 : 0;
  for (std::uint32_t k = 0; k < kFetchConstantCount; ++k) {
    const std::uint32_t bit = 1u << (31 - k);
    if (!full && (dirty & bit) == 0) continue;
    const FetchConstant value = GuestConstant(base, device, k);
    // A dirty constant with unchanged words is not carried. The `primed` test matters on the first
    // capture: an all-zero guest constant would otherwise match the empty shadow and be left out.
    if (shadow.primed && value == shadow.constants[k]) continue;
    shadow.constants[k] = value;
    snapshot.constants[k] = value;
    snapshot.changed |= bit;
  }
  shadow.primed = true;
}

void FetchConstantSnapshot::Commit() const {
  if (captured != 1) return;
  FetchShadow& shadow = Shadow();
  for (std::uint32_t k = 0; k < kFetchConstantCount; ++k) {
    if ((changed & (1u << (31 - k))) == 0) continue;
    shadow.constants[k] = constants[k];
    // All slots draw from one counter that starts at 1, so a later commit has a higher version
    // whatever its slot, and 0 means never committed.
    shadow.versions[k] = shadow.version.fetch_add(1) + 1;
    shadow.slot_changes.fetch_add(1);
  }
  shadow.refreshes.fetch_add(1);
  if (full != 0) shadow.full.fetch_add(1);
}

const FetchConstant& FetchConstantShadow(std::uint32_t index) {
  static const FetchConstant zeros{};
  // The reference points into the live shadow, so a later Commit changes what the caller sees;
  // copy the constant to keep it.
  return index < kFetchConstantCount ? Shadow().constants[index] : zeros;
}

std::uint64_t FetchConstantVersion(std::uint32_t index) {
  return index < kFetchConstantCount ? Shadow().versions[index] : 0;
}

std::uint32_t ChangedFetchConstants(const std::uint8_t* base, std::uint32_t device) {
  std::uint32_t mask = 0;
  for (std::uint32_t k = 0; k < kFetchConstantCount; ++k) {
    // Bit order is the reverse of the dirty word and of `changed`: constant 0 is bit 0 here but
    // 0x80000000 there.
    if (GuestConstant(base, device, k) != Captured().constants[k]) mask |= 1u << k;
  }
  return mask;
}

std::uint32_t CaptureFetchConstantsChecked(const std::uint8_t* base, std::uint32_t device, std::uint32_t dirty,
                                           bool full, bool verify, FetchConstantSnapshot& snapshot) {
  CaptureFetchConstants(base, device, dirty, full, snapshot);
  return verify ? ChangedFetchConstants(base, device) : 0;
}

bool TextureVerifyFor(bool diagnostics, std::int32_t measure_swaps, const char* setting) {
  // Diagnostics off always wins. Without a swap measurement verification is then on; during one it
  // needs the setting to be exactly "1".
  if (!diagnostics) return false;
  if (measure_swaps <= 0) return true;
  return setting != nullptr && std::strcmp(setting, "1") == 0;
}

bool TextureVerifyEnabled() {
  static const bool on = [] {
    const auto setting = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_TEXTURE_VERIFY");
    return TextureVerifyFor(DiagnosticsRequested(), MeasureSwapCount(), setting ? setting->c_str() : nullptr);
  }();
  return on;
}

std::uint32_t PhysicalAddress(std::uint32_t address) {
  // Keeps the low 29 bits and adds 0x1000 for addresses from 0xE0000000 up, where the sum reaches
  // bit 12. 0xE0010000 becomes 0x11000, while 0xA0010000 becomes 0x10000.
  return (address & 0x1FFFFFFFu) + (((address >> 20) + 0x200) & 0x1000);
}

FetchConstant PhysicalFetchConstant(const FetchConstant& in) {
  FetchConstant out = in;
  // The low 12 bits hold other fields and stay as they are; only the page address is converted.
  out[1] = (in[1] & 0xFFF) | PhysicalAddress(in[1] & 0xFFFFF000u);
  if (in[5] >= 0x1000) out[5] = (in[5] & 0xFFF) | PhysicalAddress(in[5] & 0xFFFFF000u);
  return out;
}

std::string DescribeTextureFetch(const FetchConstant& f) {
  const std::uint32_t dimension = (f[5] >> 9) & 3;
  std::uint32_t width = (f[2] & 0x1FFF) + 1, height = ((f[2] >> 13) & 0x1FFF) + 1, depth = (f[2] >> 26) + 1;
  // The size word is split by dimension: 11, 11 and 10 bits for 2, a single 24-bit width for 0,
  // otherwise 13, 13 and 6. Each field stores its value minus one, so 0x59E4FF in the last layout
  // is 1280 by 720 by 1.
  if (dimension == 2) {
    width = (f[2] & 0x7FF) + 1;
    height = ((f[2] >> 11) & 0x7FF) + 1;
    depth = (f[2] >> 22) + 1;
  } else if (dimension == 0) {
    width = (f[2] & 0xFFFFFF) + 1;
    height = depth = 1;
  }
  auto bits = [](std::uint32_t word, std::uint32_t first, std::uint32_t count) {
    return (word >> first) & ((1u << count) - 1);
  };
  // Placeholders and arguments pair up by position alone, so a field added or moved in the text
  // must be added or moved in the list too.
  return fmt::format(
      R"("type":{},"sign":[{},{},{},{}],"clamp":[{},{},{}],"signed_rf":{},"dim_tbd":{},"pitch":{},"tiled":{},)"
      R"("format":{},"endian":{},"request_size":{},"stacked":{},"clamp_policy":{},"base":{},"dimension":{},)"
      R"("size":[{},{},{}],"num_format":{},"swizzle":[{},{},{},{}],"exp_adjust":{},"filter":[{},{},{},{}],)"
      R"("arbitrary_filter":{},"border_size":{},"vol_filter":[{},{}],"mip_levels":[{},{}],"lod_bias":{},)"
      R"("border_color":{},"tri_clamp":{},"aniso_bias":{},"packed_mips":{},"mip_address":{})",
      bits(f[0], 0, 2), bits(f[0], 2, 2), bits(f[0], 4, 2), bits(f[0], 6, 2), bits(f[0], 8, 2), bits(f[0], 10, 3),
      bits(f[0], 13, 3), bits(f[0], 16, 3), bits(f[0], 19, 1), bits(f[0], 20, 2), bits(f[0], 22, 9),
      bits(f[0], 31, 1), bits(f[1], 0, 6), bits(f[1], 6, 2), bits(f[1], 8, 2), bits(f[1], 10, 1), bits(f[1], 11, 1),
      f[1] & 0xFFFFF000u, dimension, width, height, depth, bits(f[3], 0, 1), bits(f[3], 1, 3), bits(f[3], 4, 3),
      bits(f[3], 7, 3), bits(f[3], 10, 3), Signed(bits(f[3], 13, 6), 6), bits(f[3], 19, 2), bits(f[3], 21, 2),
      bits(f[3], 23, 2), bits(f[3], 25, 3), bits(f[3], 28, 3), bits(f[3], 31, 1), bits(f[4], 0, 1), bits(f[4], 1, 1),
      bits(f[4], 2, 4), bits(f[4], 6, 4), Signed(bits(f[4], 12, 10), 10), bits(f[5], 0, 2), bits(f[5], 3, 2),
      Signed(bits(f[5], 5, 4), 4), bits(f[5], 11, 1), f[5] & 0xFFFFF000u);
}

FetchCounters FetchShadowCounters() {
  const FetchShadow& shadow = Shadow();
  return {shadow.refreshes.load(), shadow.full.load(), shadow.slot_changes.load()};
}

}  // namespace gpu

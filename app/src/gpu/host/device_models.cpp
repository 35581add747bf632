/*
 * Computes on the host what the title's initializer, video and defaults routines write into the
 * device record, and commits the result to guest memory. The guarded runs capture the affected
 * bytes, compare them with guest memory again, write, and read the result back, with progress kept
 * in DeviceOwner::Models. InitializerCapture must succeed before InitializerCommit; the video and
 * defaults models do all their stages in one call and return null or a failure label. State 4, 5
 * or 10 marks a failed initializer, video or defaults run, which then refuses to start again.
 * ApplyInitializerWords and ApplyDefaultState reuse the same rules directly on a record, without
 * those guards.
 */
#include "gpu/host/device_models.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>

#include "gpu/host/device_owner.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/host/reviewed_values.h"
#include "gpu/title_constants.h"
#include "vantor/byte_order.h"
#include "vantor/kernel/exports.h"
#include "vantor/memory.h"
#include "vantor/ppc_context.h"

namespace gpu {

namespace {

namespace t = gpu::title;

enum class Op { kSet, kClear2, kClear2Set1, kOr };
struct InitializerRow {
  std::uint32_t offset;
  Op op;
  std::uint32_t operand;
};

// The parts add up to 10 + 26 + 18 + 2 + 12 + 2 = 70 rows, so a changed loop needs a changed array
// size. A row left unfilled would read as offset 0, kSet, 0 and overwrite the first word of the
// record.
std::array<InitializerRow, 70> InitializerTable() {
  std::array<InitializerRow, 70> rows{};
  std::size_t n = 0;
  for (std::uint32_t k = 0; k < 10; ++k) rows[n++] = {4 * k, Op::kSet, 0xFFFFFFFFu};
  for (std::uint32_t k = 0; k < 26; ++k) rows[n++] = {1152 + 24 * k, Op::kClear2, 0};
  for (std::uint32_t k = 0; k < 18; ++k) rows[n++] = {1776 + 8 * k, Op::kClear2Set1, 0};
  rows[n++] = {11816, Op::kSet, 0};
  rows[n++] = {11820, Op::kSet, 0xFFFFFFFFu};
  const std::uint32_t offsets[12] = {10428, 10444, 10580, 10604, 10628, 10688, 10708, 10712, 10768, 10772, 10824, 10916};
  const std::uint32_t values[12] = {0x20002000, 0x00FFFFFF, 4, 8, 14, 4, 0x000FF000, 0x000FF100, 14, 16, 2, 14};
  for (int i = 0; i < 12; ++i) rows[n++] = {offsets[i], Op::kSet, values[i]};
  rows[n++] = {10564, Op::kOr, 0x00080000};
  rows[n++] = {10568, Op::kOr, 0x00010000};
  return rows;
}

// Only the low two bits change under the two clearing operations: 0x0F becomes 0x0C with kClear2
// and 0x0D with kClear2Set1. The old word matters for everything but kSet.
std::uint32_t Apply(const InitializerRow& row, std::uint32_t w) {
  switch (row.op) {
    case Op::kSet: return row.operand;
    case Op::kClear2: return w & ~3u;
    case Op::kClear2Set1: return (w & ~3u) + 1;
    case Op::kOr: return w | row.operand;
  }
  return w;
}

// The offset is relative to the device. The buffer is resized first, so it has the asked length
// even when the read fails.
bool ReadBytes(const DeviceOwner& owner, std::uint32_t offset, std::vector<std::uint8_t>& out, std::uint32_t length) {
  out.assign(length, 0);
  return host::ReadGuestMemory(owner.memory(), owner.device() + offset, out.data(), length);
}

// Guest words are big-endian, so they go through these helpers and not through plain loads and
// stores.
void PutBe32(std::uint8_t* p, std::uint32_t v) { vantor::store_and_swap<std::uint32_t>(p, v); }
std::uint32_t GetBe32(const std::uint8_t* p) { return vantor::load_and_swap<std::uint32_t>(p); }
std::uint32_t FloatBits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

struct Region {
  std::uint32_t offset, length;
};
// The position in this table is also the index into video_captured and video_staged, and the order
// of the writes. Reordering it means reordering the staging in RunVideoModel.
constexpr Region kVideoRegions[6] = {{13528, 124}, {13708, 56}, {14988, 1536}, {21524, 16}, {22256, 4}, {16692, 4}};

bool ReadRegions(const DeviceOwner& owner, std::array<std::vector<std::uint8_t>, 6>& out) {
  for (int i = 0; i < 6; ++i) {
    if (!ReadBytes(owner, kVideoRegions[i].offset, out[i], kVideoRegions[i].length)) return false;
  }
  return true;
}

// Sorts by start and joins runs that overlap or touch: {16, 4} and {20, 4} become {16, 8}. Taking
// the larger end keeps a long run intact when a shorter one lies inside it.
std::vector<ByteRun> Merge(std::vector<ByteRun> runs) {
  std::sort(runs.begin(), runs.end());
  std::vector<ByteRun> merged;
  for (const auto& run : runs) {
    if (!merged.empty() && merged.back().first + merged.back().second >= run.first) {
      const std::uint32_t end = std::max(merged.back().first + merged.back().second, run.first + run.second);
      merged.back().second = end - merged.back().first;
    } else {
      merged.push_back(run);
    }
  }
  return merged;
}

// Both ends are inclusive: Span(16, 47) is the run {16, 32}.
auto Span(std::uint32_t first, std::uint32_t last) { return ByteRun{first, last - first + 1}; }

// The image is indexed by device offset, so it must reach the end of the last run. Only the listed
// runs are compared; other bytes of the record may differ.
bool GuardedEqual(const DeviceOwner& owner, const std::vector<ByteRun>& runs, const std::vector<std::uint8_t>& image) {
  std::vector<std::uint8_t> bytes;
  for (const auto& [start, length] : runs) {
    if (!ReadBytes(owner, start, bytes, length) || std::memcmp(bytes.data(), image.data() + start, length) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<DeviceOwner::Models> NewModels() { return std::make_unique<DeviceOwner::Models>(); }

// --- initializer ------------------------------------------------------------------

bool InitializerCapture(DeviceOwner& owner, DeviceOwner::Models& m) {
  // Capture starts only from state 0, so it runs at most once for a given Models.
  if (m.initializer_state != 0) return false;
  const auto table = InitializerTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!owner.ReadDevice32(table[i].offset, m.captured[i])) return (m.initializer_state = 4, false);
    m.computed[i] = Apply(table[i], m.captured[i]);
  }
  // A second pass over all rows catches a word that changed while the first pass was still
  // reading.
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::uint32_t again = 0;
    if (!owner.ReadDevice32(table[i].offset, again) || again != m.captured[i]) return (m.initializer_state = 4, false);
  }
  m.initializer_state = 1;
  return true;
}

bool InitializerCommit(DeviceOwner& owner, DeviceOwner::Models& m) {
  if (m.initializer_state != 1 || !owner.OwnerProof()) return false;
  const auto table = InitializerTable();
  // No word is written until all 70 still hold their captured values, since the computed values
  // derive from those.
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::uint32_t now = 0;
    if (!owner.ReadDevice32(table[i].offset, now) || now != m.captured[i]) return (m.initializer_state = 4, false);
  }
  // Each word is read back at once. There is no rollback: a failure here leaves the earlier rows
  // written and the state at 4.
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::uint32_t back = 0;
    if (!owner.WriteGuest32(owner.device() + table[i].offset, m.computed[i]) ||
        !owner.ReadDevice32(table[i].offset, back) || back != m.computed[i]) {
      return (m.initializer_state = 4, false);
    }
  }
  // Checked again after the last write, because a row verified early may have been changed since.
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::uint32_t back = 0;
    if (!owner.ReadDevice32(table[i].offset, back) || back != m.computed[i]) return (m.initializer_state = 4, false);
  }
  m.initializer_state = 2;
  return true;
}

// --- video ------------------------------------------------------------------------

std::array<std::uint16_t, 1024> GammaTransferTable() {
  // Each of the 1024 inputs is decoded with the sRGB curve and encoded again with the BT.709
  // curve. Input 10 gives x = 0.009775, y = 0.000757 and z = 0.003405; scaled and rounded that is
  // 3.
  std::array<std::uint16_t, 1024> table{};
  const float step = 1.0f / 1023.0f;
  for (int i = 0; i < 1024; ++i) {
    const float x = static_cast<float>(i) * step;
    float y;
    if (x <= 0.04045f) {
      y = x * 0.07739938f;
    } else {
      y = std::pow((x + 0.055f) * 0.94786733f, 2.4f);
    }
    float z;
    if (y < 0.018f) {
      z = y * 4.5f;
    } else {
      const float p = std::pow(y, 0.45f);
      // The fused form rounds once. A separate multiplication and addition may differ in the last
      // bit and move an entry by one.
      z = std::fma(1.099f, p, -0.099f);
    }
    // Adding 0.5 before the truncating cast rounds to nearest, which works because z is not
    // negative.
    const float scaled = std::fma(z, 1023.0f, 0.5f);
    const int value = static_cast<int>(scaled);
    table[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(std::clamp(value, 0, 1023));
  }
  return table;
}

// Builds 3 channels of 128 entries of 4 bytes, 1536 in all. An entry holds two neighbouring
// samples out of 256, big-endian; the channels are identical.
std::array<std::uint8_t, 1536> GammaRamp(const std::array<std::uint16_t, 1024>& table) {
  std::array<std::uint8_t, 1536> ramp{};
  for (int channel = 0; channel < 3; ++channel) {
    for (int i = 0; i < 128; ++i) {
      // The 256 samples are spread over the 1024 table entries: i = 1 reads entries 8 and 12, and
      // i = 127 reads 1018 and 1023. The largest value, 1023 * 64 = 65472, still fits 16 bits.
      const std::uint16_t a = static_cast<std::uint16_t>(table[static_cast<std::size_t>(2046 * i / 255)] * 64);
      const std::uint16_t b = static_cast<std::uint16_t>(table[static_cast<std::size_t>((2046 * i + 1023) / 255)] * 64);
      std::uint8_t* entry = ramp.data() + channel * 512 + i * 4;
      entry[0] = static_cast<std::uint8_t>(a >> 8);
      entry[1] = static_cast<std::uint8_t>(a);
      entry[2] = static_cast<std::uint8_t>(b >> 8);
      entry[3] = static_cast<std::uint8_t>(b);
    }
  }
  return ramp;
}

const char* RunVideoModel(DeviceOwner& owner, DeviceOwner::Models& m, PPCContext& ctx,
                          std::array<std::uint32_t, 3>& slots) {
  // The context as it was on entry, for the comparison at the end.
  const PPCContext entry = ctx;
  std::uint8_t params[124];
  std::vector<std::uint8_t> device_ramp;
  std::uint32_t w22252 = 1, w22256 = 1;
  std::vector<std::uint8_t> flags;
  // A failure among these reads returns before video_state is touched. The flag byte must be 4 now
  // and is checked again under the device lock.
  if (!host::ReadGuestMemory(owner.memory(), ctx.r4.u32, params, sizeof(params)) ||
      !owner.ReadDevice32(14808, slots[0]) || !owner.ReadDevice32(14812, slots[1]) ||
      !owner.ReadDevice32(14816, slots[2]) || !owner.ReadDevice32(22252, w22252) || !owner.ReadDevice32(22256, w22256) ||
      !ReadBytes(owner, t::kVideoFlags, flags, 1) || flags[0] != 4 || !ReadBytes(owner, 14988, device_ramp, 1536)) {
    return "3E8F0-inputs";
  }
  constexpr const char* kPlan = "3E8F0-profile-or-plan";
  // Profile capture.
  if (m.video_state != 0 || !ReadRegions(owner, m.video_captured)) return (m.video_state = 5, kPlan);
  std::array<std::vector<std::uint8_t>, 6> again;
  // Two captures in a row must agree, otherwise something else is still writing to the regions.
  if (!ReadRegions(owner, again) || again != m.video_captured || !owner.OwnerProof()) return (m.video_state = 5, kPlan);
  m.video_state = 1;
  // Gamma plan for generation 1.
  if (m.gamma_state != 0 || m.gamma_generation >= 1 || std::fegetround() != FE_TONEAREST) {
    return (m.video_state = 5, kPlan);
  }
  m.transfer = GammaTransferTable();
  m.ramp = GammaRamp(m.transfer);
  m.gamma_state = 1;
  m.gamma_generation = 1;
  // Video record.
  auto word = [&](int offset) { return GetBe32(params + offset); };
  // Bytes 96 to 123, the end of the parameter block, must be zero.
  bool tail_zero = true;
  for (int i = 96; i < 124; ++i) tail_zero = tail_zero && params[i] == 0;
  // Only this one 1280 by 720 parameter set on an untouched device is modelled. Anything else
  // fails here, before guest memory is written.
  if (word(0) != 1280 || word(4) != 720 || word(8) != 0x18280186u || word(16) != 0 || word(36) != 0 ||
      word(44) != 0 || word(56) != 1 || word(60) != 1 || word(64) != 0 || !tail_zero || w22252 != 0 || w22256 != 0 ||
      slots[0] != 0 || slots[1] != 0 || slots[2] != 0) {
    return (m.video_state = 5, kPlan);
  }
  auto& staged = m.video_staged;
  staged[0].assign(params, params + 124);
  // The word at 64 was required to be 0 above; the staged copy differs from the title's parameters
  // only there.
  PutBe32(staged[0].data() + 64, 0x28280106u);
  staged[1].assign(56, 0);
  staged[2].assign(m.ramp.begin(), m.ramp.end());
  staged[3].assign(16, 0);
  PutBe32(staged[3].data(), 1280);
  PutBe32(staged[3].data() + 4, 720);
  PutBe32(staged[3].data() + 8, 1280);
  PutBe32(staged[3].data() + 12, 60);
  staged[4].assign(4, 0);
  // The flag word says whether the ramp changes: 0x80000000 if the device's old ramp differs from
  // the new one, 0 if they are equal.
  PutBe32(staged[4].data(), std::memcmp(device_ramp.data(), m.ramp.data(), 1536) != 0 ? 0x80000000u : 0);
  staged[5].assign(4, 0xFF);
  // Bytes 0 to 7 hold the four halves, 8 to 31 the six words, and the rest stays zero. The block
  // is kept in the model and not written to the guest here.
  std::array<std::uint8_t, 64> scaler{};
  const std::uint16_t halves[4] = {1280, 720, 1280, 720};
  for (int i = 0; i < 4; ++i) {
    scaler[static_cast<std::size_t>(2 * i)] = static_cast<std::uint8_t>(halves[i] >> 8);
    scaler[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::uint8_t>(halves[i]);
  }
  const std::uint32_t words[6] = {0, 0, 1280, 720, 1280, 720};
  for (int i = 0; i < 6; ++i) PutBe32(scaler.data() + 8 + 4 * i, words[i]);
  m.video_state = 2;
  // Commit.
  if (!owner.OwnerProof() || !ReadRegions(owner, again) || again != m.video_captured) {
    return (m.video_state = 5, "3E8F0-commit");
  }
  for (int i = 0; i < 6; ++i) {
    if (!owner.WriteGuestBytes(owner.device() + kVideoRegions[i].offset, staged[i].data(), kVideoRegions[i].length)) {
      return (m.video_state = 5, "3E8F0-commit");
    }
  }
  // All six regions are compared once more after the last write, so state 3 means the guest held
  // the complete staged set.
  if (!ReadRegions(owner, again) || again != staged) return (m.video_state = 5, "3E8F0-commit");
  m.video_state = 3;
  // Video flags, under the device's own critical section.
  const PPCContext before_flags = ctx;
  std::uint8_t* base = owner.memory()->virtual_membase();
  ctx.r3.u64 = owner.device() + t::kDeviceLock;
  // The try variant does not block: a lock held by another thread makes the model fail instead of
  // waiting.
  __imp__RtlTryEnterCriticalSection(ctx, base);
  const bool entered = ctx.r3.u32 == 1;
  std::vector<std::uint8_t> byte;
  const std::uint8_t twenty = 20;
  // The flag byte is read again under the lock because the first read was made without it.
  bool flags_ok = entered && ReadBytes(owner, t::kVideoFlags, byte, 1) && byte[0] == 4 &&
                  owner.WriteGuestBytes(owner.device() + t::kVideoFlags, &twenty, 1);
  if (entered) {
    ctx.r3.u64 = owner.device() + t::kDeviceLock;
    __imp__RtlLeaveCriticalSection(ctx, base);
  }
  ctx = before_flags;
  if (!flags_ok) return "3E8F0-flags10942";
  // A scaler block kept from an earlier run is not overwritten; ReleaseModels clears the mark.
  if (m.scaler_kept) return "3E8F0-notify";
  m.scaler = scaler;
  m.scaler_kept = true;
  ctx.r3.u64 = 1;
  // The caller may see only r3 changed, to 1. Comparing the whole context catches any other
  // register left modified.
  PPCContext expected = entry;
  expected.r3.u64 = 1;
  if (std::memcmp(&expected, &ctx, sizeof(PPCContext)) != 0) return "3E8F0-status-abi";
  return nullptr;
}

// --- defaults ---------------------------------------------------------------------

std::vector<ByteRun> DefaultsWrittenRuns(int helper_flag) {
  // These runs must cover every byte DefaultsStages can change, because the callers copy back only
  // what is listed: a new store outside them would be lost without an error.
  std::vector<ByteRun> runs = {Span(16, 47), Span(64, 1031)};
  for (std::uint32_t k = 0; k < 26; ++k) {
    const std::uint32_t entry = 1152 + 24 * k;
    // Bytes 8 to 11 of each 24-byte entry are left out, since the stages do not change them.
    runs.push_back(Span(entry, entry + 7));
    runs.push_back(Span(entry + 12, entry + 23));
  }
  const ByteRun rest[] = {Span(10420, 10423), Span(10436, 10443), Span(10456, 10479), Span(10493, 10495),
                          Span(10497, 10503), Span(10540, 10575), Span(10584, 10603), Span(10606, 10607),
                          Span(10616, 10627), Span(10680, 10683), Span(10688, 10707), Span(10752, 10755),
                          Span(10832, 10847), Span(10916, 10919), Span(10932, 10940), Span(11812, 11815),
                          Span(11840, 11879), Span(11884, 11895), Span(11916, 12035), Span(12184, 12191),
                          Span(12208, 12215), Span(12232, 12246), Span(12248, 12259), Span(12424, 12427),
                          Span(12536, 12639), Span(12700, 12711), Span(13580, 13583), Span(22280, 22283)};
  runs.insert(runs.end(), std::begin(rest), std::end(rest));
  // These four bytes change only when the last stage takes its helper branch.
  if (helper_flag == 1) runs.push_back(Span(10920, 10923));
  return Merge(runs);
}

std::vector<ByteRun> DefaultsGuardedRuns() {
  // Starts from the widest set of written runs, as the helper flag is not known before the stages
  // run, and adds the bytes the stages only read.
  std::vector<ByteRun> runs = DefaultsWrittenRuns(1);
  const ByteRun read[] = {Span(48, 59),       Span(1152, 1775),   Span(10943, 10943), Span(12179, 12179),
                          Span(12247, 12247), Span(12432, 12451), Span(12640, 12655), Span(12668, 12683),
                          Span(13768, 13775), Span(14288, 14295), Span(14800, 14807)};
  runs.insert(runs.end(), std::begin(read), std::end(read));
  return Merge(runs);
}

// Works purely on the image, whose offsets are device offsets, and returns null on success. A
// failure may leave the image half changed, so the callers discard it. The checks within a stage
// rely on values left by earlier ones, so the stage order must stay.
const char* DefaultsStages(std::vector<std::uint8_t>& img, std::uint32_t device, std::uint8_t inherited,
                           const std::vector<std::uint32_t>& handler_rows, int& helper_flag) {
  constexpr const char* kFail = "E610-commit";
  auto b = [&](std::uint32_t offset) -> std::uint8_t& { return img[offset]; };
  auto w = [&](std::uint32_t offset) { return GetBe32(img.data() + offset); };
  auto set_w = [&](std::uint32_t offset, std::uint32_t value) { PutBe32(img.data() + offset, value); };
  auto set_bytes = [&](std::uint32_t offset, std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) img[offset++] = byte;
  };
  auto zero = [&](std::uint32_t first, std::uint32_t last) { std::fill(img.begin() + first, img.begin() + last + 1, 0); };
  auto floats = [&](std::uint32_t offset, std::initializer_list<float> values) {
    for (const float value : values) {
      set_w(offset, FloatBits(value));
      offset += 4;
    }
  };
  // 1. Handler tables.
  for (std::uint32_t i = 0; i < 121; ++i) {
    set_w(64 + 4 * i, handler_rows[3 * i + 1]);
    set_w(548 + 4 * i, handler_rows[3 * i + 2]);
  }
  // 2. Render state.
  for (std::uint32_t o = 12432; o <= 12448; o += 4) {
    if (w(o) != 0) return kFail;
  }
  if ((b(10940) & 0x30) != 0) return kFail;
  std::int32_t rect[4];
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t bits = w(12640 + 4 * static_cast<std::uint32_t>(i));
    float value;
    std::memcpy(&value, &bits, 4);
    // The range makes the cast to int32 well defined and keeps the later sums of two values within
    // range. NaN and infinity are refused as well.
    if (!std::isfinite(value) || value < -1048576.0f || value > 1048576.0f) return kFail;
    rect[i] = static_cast<std::int32_t>(value);
  }
  const std::uint8_t or18[] = {0x10, 0x7E, 0x38, 0x06, 0x3F, 0xE7};
  for (int i = 0; i < 6; ++i) b(18 + static_cast<std::uint32_t>(i)) |= or18[i];
  b(25) |= 0x73;
  b(26) |= 0x80;
  b(34) |= 0x3C;
  b(35) |= 0x2F;
  b(36) |= 0x80;
  b(37) |= 0x08;
  // Copies bit 5 of byte 10943 into bit 0 of byte 46 and keeps the other seven bits.
  b(46) = static_cast<std::uint8_t>((b(46) & ~1u) | ((b(10943) >> 5) & 1u));
  set_w(10420, 0);
  // Packs two 15-bit values and preserves bits 15 and 31. For the rectangle 0, 0, 1280, 720 the
  // second corner becomes 0x02D00500 when those two bits were clear.
  auto packed = [&](std::uint32_t offset, std::int32_t x, std::int32_t y) {
    set_w(offset, (w(offset) & 0x80008000u) | (static_cast<std::uint32_t>(x) & 0x7FFFu) |
                      ((static_cast<std::uint32_t>(y) & 0x7FFFu) << 16));
  };
  packed(10436, rect[0], rect[1]);
  packed(10440, rect[0] + rect[2], rect[1] + rect[3]);
  set_w(10456, 0x0000FFFFu);
  zero(10462, 10463);
  floats(10464, {1.0f, 1.0f, 1.0f, 1.0f});
  set_bytes(10493, {0xFF, 0xFF, 0x00});
  set_bytes(10497, {0xFF, 0xFF, 0x00, 0, 0, 0, 0});
  zero(10540, 10547);
  // The list is built before anything is stored, so the old byte 10551 is still read here; only
  // its bit 3 survives.
  set_bytes(10548, {0x00, 0x70, 0x07, static_cast<std::uint8_t>((b(10551) & 0x08) | 0x34)});
  set_bytes(10552, {0x00, 0x01, 0x00, 0x01, 0x87});
  b(10559) = static_cast<std::uint8_t>((b(10559) & 0xE0) | 0x07);
  b(10562) = 0;
  b(10563) &= 0xD3;
  b(10565) &= 0xFE;
  b(10567) &= 0xC0;
  b(10569) &= 0xDF;
  b(10570) = static_cast<std::uint8_t>((b(10570) & 0x60) | 0x80);
  set_bytes(10571, {0x06, 0x00, 0x00, 0x04, 0x3F});
  set_bytes(10584, {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08, 0x00, 0x08, 0x04,
                    0x00, 0x00, 0x10});
  set_bytes(10606, {0x00, 0x08});
  b(10619) = static_cast<std::uint8_t>((b(10619) & 0xFC) | 0x01);
  floats(10620, {1.0f, 1.0f});
  b(10682) |= 0x04;
  b(10691) &= 0xFE;
  floats(10692, {2.0f, 1.0f, 2.0f, 1.0f});
  set_w(10752, 0x0000FFFFu);
  zero(10832, 10847);
  b(11840) &= 0xE0;
  b(11841) = 0x01;
  b(11842) &= 0xE0;
  b(11843) = 0x01;
  b(11844) = 0x00;
  b(11845) = static_cast<std::uint8_t>((b(11845) & 0x01) | 0x24);
  zero(11848, 11851);
  for (std::uint32_t o = 11852; o < 11868; o += 4) set_w(o, 15);
  set_w(11868, 1);
  zero(11872, 11879);
  floats(11884, {1.0f, 1.0f});
  floats(11892, {64.0f});
  zero(12020, 12035);
  // 3. Fetch constants.
  for (std::uint32_t o = 12536; o <= 12636; o += 4) {
    if (w(o) != 0) return kFail;
  }
  // All 26 bytes are checked before the loop below changes the first entry.
  for (std::uint32_t i = 0; i < 26; ++i) {
    if (b(11916 + i) > 7) return kFail;
  }
  for (std::uint32_t i = 0; i < 26; ++i) {
    const std::uint32_t e = 1152 + 24 * i;
    set_w(e, w(e) & ~0x0007FC00u);
    set_w(e + 4, w(e + 4) & ~0x00000800u);
    // Clears bits 19 to 27 and sets bit 24: 0xFFFFFFFF becomes 0xF107FFFF.
    set_w(e + 12, (w(e + 12) & 0xF007FFFFu) | 0x01000000u);
    set_w(e + 16, w(e + 16) & 0x000003FCu);
    set_w(e + 20, w(e + 20) & 0xFFFFFE00u);
    // Four parallel arrays of 26 bytes follow one another from 11916, with one byte in each for a
    // fetch constant.
    b(11916 + i) = 1;
    b(11942 + i) = 0;
    b(11968 + i) = 13;
    b(11994 + i) &= static_cast<std::uint8_t>(~7u);
  }
  // Three full bytes and the top two bits of the fourth make 26 set bits, as many as there are
  // fetch constants.
  b(28) = b(29) = b(30) = 0xFF;
  b(31) |= 0xC0;
  // 4. Tail state.
  if (device == 0) return kFail;
  b(21) |= 0x08;
  zero(10932, 10939);
  const std::uint8_t flags = b(10940);
  bool bit = false;
  if ((flags & 0x0C) != 0 || b(12179) != 0) {
    bit = false;
  } else if ((flags & 0x10) != 0) {
    bit = true;
  } else if ((flags & 0x20) != 0) {
    bit = w(12432) == 0 || w(12432) == w(12720);
    for (std::uint32_t o = 12436; o <= 12448; o += 4) {
      if (w(o) != 0 && w(o) != w(o + 288)) bit = false;
    }
  }
  b(10940) = static_cast<std::uint8_t>((flags & ~1u) | (bit ? 1u : 0u));
  // Stores an absolute guest address, pointing at the block filled just below. This is why the
  // function needs the device address and refuses 0.
  set_w(11812, device + 12184);
  set_w(12184, 5);
  set_w(12188, 1);
  set_w(12208, 1);
  set_w(12212, 0);
  zero(12232, 12240);
  set_bytes(12241, {0x2A, 0x23, 0xB9, 0x00, 0x00, 0x00});
  set_bytes(12248, {0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  zero(12256, 12258);
  b(12259) = inherited;
  set_w(12424, 2);
  set_w(12700, 0xFFFFFFFFu);
  zero(12704, 12711);
  // 5. Final stage.
  for (std::uint32_t o = 12536; o <= 12636; o += 4) {
    if (w(o) != 0) return kFail;
  }
  b(10918) = static_cast<std::uint8_t>((b(10918) & 0xCF) | 0x20);
  helper_flag = 0;
  // With bit 7 clear the stage also marks further bits and rewrites bytes 10921 to 10923. The flag
  // tells DefaultsWrittenRuns to include them.
  if ((b(10940) & 0x80) == 0) {
    const std::pair<std::uint32_t, std::uint8_t> dirty[] = {{18, 0x13}, {19, 0xA0}, {21, 0x18}, {22, 0x09},
                                                            {23, 0xE8}, {25, 0x40}, {27, 0x08}, {28, 0x80},
                                                            {35, 0x08}, {37, 0x08}};
    for (const auto& [offset, bits] : dirty) b(offset) |= bits;
    b(10921) = static_cast<std::uint8_t>((b(10921) & 0xF8) | 0x04);
    // Keeps bit 3, sets bit 2 and clears the rest: 0xF8 gives 12 and 0xF7 gives 4.
    b(10922) = (b(10922) & 0x08) != 0 ? 12 : 4;
    b(10923) &= 0x0F;
    helper_flag = 1;
  }
  return nullptr;
}

const char* RunDefaultsModel(DeviceOwner& owner, DeviceOwner::Models& m, const host::ReviewedValues& reviewed,
                             PPCContext& ctx, int& helper_flag, std::uint8_t& inherited_byte) {
  const PPCContext entry = ctx;
  constexpr const char* kInputs = "E610-inputs";
  std::vector<std::uint8_t> image;
  if (!ReadBytes(owner, 0, image, t::kDeviceRecordSize)) return kInputs;
  // Zero padding gives the stages a fixed-size image to index; nothing past the record size is
  // written back.
  image.resize(65536, 0);
  // This byte lies 85 below the guest stack pointer in r1 and ends up at device offset 12259.
  if (!host::ReadGuestMemory(owner.memory(), ctx.r1.u32 - 85, &inherited_byte, 1)) return kInputs;
  std::vector<std::uint32_t> rows;
  // Appends the table's words to rows only while they equal the reviewed ones. Table A must come
  // before B, since the stages index both as one list.
  auto read_table = [&](std::uint32_t address, const auto& expected) {
    for (std::size_t r = 0; r < expected.size(); ++r) {
      for (std::uint32_t c = 0; c < 3; ++c) {
        std::uint32_t value = 0;
        if (!owner.ReadGuest32(address + static_cast<std::uint32_t>(12 * r + 4 * c), value) ||
            value != expected[r].words[c]) {
          return false;
        }
        rows.push_back(value);
      }
    }
    return true;
  };
  if (!read_table(t::kHandlerTableA, reviewed.handlers_a) || !read_table(t::kHandlerTableB, reviewed.handlers_b)) {
    return kInputs;
  }
  for (const auto& item : reviewed.data_items) {
    std::uint8_t bytes[32];
    // The size is checked first because the local buffer holds only 32 bytes.
    if (item.size > 32 || !host::ReadGuestMemory(owner.memory(), item.address, bytes, item.size) ||
        std::memcmp(bytes, item.bytes.data(), item.size) != 0) {
      return kInputs;
    }
  }
  std::uint32_t device_flags = 0;
  if (image[t::kRenderFlags] != reviewed.render_flags ||
      (device_flags = GetBe32(image.data() + t::kDeviceFlags)) != reviewed.device_flags) {
    return "E610-signature";
  }
  constexpr const char* kCommit = "E610-commit";
  const auto guarded = DefaultsGuardedRuns();
  // The image is compared with guest memory twice in a row, so a record that is still changing is
  // refused.
  if (m.defaults_state != 0 || !owner.OwnerProof() || !GuardedEqual(owner, guarded, image) ||
      !GuardedEqual(owner, guarded, image)) {
    return (m.defaults_state = 10, kCommit);
  }
  // before serves the last check ahead of the writes; after is what the stages modify and the
  // guest receives.
  m.before = image;
  m.after = image;
  if (DefaultsStages(m.after, owner.device(), inherited_byte, rows, m.helper) != nullptr) {
    return (m.defaults_state = 10, kCommit);
  }
  // Must follow the stages, which set m.helper and so decide whether the extra run is written.
  const auto written = DefaultsWrittenRuns(m.helper);
  m.defaults_state = 2;
  if (!owner.OwnerProof() || !GuardedEqual(owner, guarded, m.before)) return (m.defaults_state = 10, kCommit);
  for (const auto& [start, length] : written) {
    if (start + length > t::kDeviceRecordSize ||
        !owner.WriteGuestBytes(owner.device() + start, m.after.data() + start, length)) {
      return (m.defaults_state = 10, kCommit);
    }
  }
  // Compares the guarded runs, not just the written ones, so a change to an input during the
  // writes is caught too.
  if (!GuardedEqual(owner, guarded, m.after)) return (m.defaults_state = 10, kCommit);
  m.defaults_state = 4;
  // This model works on memory alone: the caller's registers must come out exactly as they went
  // in.
  if (std::memcmp(&entry, &ctx, sizeof(PPCContext)) != 0) return kCommit;
  helper_flag = m.helper;
  return nullptr;
}

// --- the device record the title's routines leave -------------------------------

void ApplyInitializerWords(std::uint8_t* record) {
  for (const InitializerRow& row : InitializerTable()) {
    PutBe32(record + row.offset, Apply(row, GetBe32(record + row.offset)));
  }
}

bool ApplyDefaultState(std::uint8_t* base, std::uint32_t device, std::uint8_t inherited) {
  // The stages run on a copy, so a refused record leaves guest memory untouched.
  std::vector<std::uint8_t> image(65536, 0);
  std::memcpy(image.data(), base + device, t::kDeviceRecordSize);
  std::vector<std::uint32_t> rows;
  // Rows are taken from the guest tables as they are, without comparison to reviewed values, and
  // in the same order, A then B.
  for (const auto& [table, count] :
       {std::pair{t::kHandlerTableA, t::kHandlerRowsA}, std::pair{t::kHandlerTableB, t::kHandlerRowsB}}) {
    for (std::uint32_t i = 0; i < 3 * count; ++i) rows.push_back(GetBe32(base + table + 4 * i));
  }
  int helper = 0;
  if (DefaultsStages(image, device, inherited, rows, helper) != nullptr) return false;
  for (const auto& [start, length] : DefaultsWrittenRuns(helper)) {
    std::memcpy(base + device + start, image.data() + start, length);
  }
  return true;
}

void ReleaseModels(DeviceOwner::Models& m) {
  // Frees the gamma and scaler marks only. video_state and gamma_generation stay as they are, so
  // RunVideoModel still refuses a second run on the same Models.
  if (m.gamma_state == 1) {
    m.gamma_state = 0;
    m.scaler_kept = false;
  }
}

}  // namespace gpu

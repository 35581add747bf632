// The recorder's texture watch: the guest ranges of the textures the title
// binds, hashed at named points of the frame, so a summary shows between which
// points the title rewrites them (with or without a logic step).
#include <array>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "gpu/host/engine_init.h"
#include "gpu/presentation/motion_recorder.h"
#include "gpu/presentation/motion_state.h"
#include "gpu/resources/texture_formats.h"
#include "vantor/memory.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace motion {
namespace {

// Finds out which watched texture ranges change between named points of a frame. NoteMotionTexture
// derives an address and length from a bound fetch constant and adds or refreshes a range.
// HashTextures rehashes the ranges at a phase and counts a difference under the previous and
// current phase, and SweepTextures drops ranges that have not been noted lately. They share one
// Watch, whose mutex also covers the summary text and the reset. A range has to be hashed twice
// before a change can be counted.
constexpr std::uint32_t kPhysicalEnd = 0x20000000;
constexpr std::uint32_t kMaxRangeBytes = 65536;
constexpr std::size_t kMaxRanges = 256;
constexpr std::uint64_t kExpireSweeps = 300;
constexpr std::array<const char*, kPhaseCount> kPhaseNames = {"loop",      "display_in", "display_out",
                                                             "delivered", "lists_in",   "lists_out"};

struct Range {
  std::uint32_t length = 0;
  std::uint32_t format = 0;
  std::uint64_t hash = 0;
  std::uint64_t sweep = 0;
  // Phase of the last hash, or -1 while there is no earlier hash to compare with.
  int phase = -1;
};

struct Watch {
  std::mutex mutex;
  std::map<std::uint32_t, Range> ranges;
  std::uint64_t changes[2][kPhaseCount][kPhaseCount] = {};
  std::uint64_t hashed = 0, notes = 0, distinct = 0;
  std::atomic<std::uint64_t> sweep{0};
};

Watch& State() {
  static Watch watch;
  return watch;
}

vantor::memory::Memory* CallingMemory() {
  // Threads without a guest thread state fall back to the renderer's memory.
  const auto* thread = vantor::runtime::ThreadState::Get();
  return thread != nullptr ? thread->memory() : host::RendererMemory();
}

std::uint64_t Fnv1a64(const std::uint8_t* bytes, std::uint32_t length) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (std::uint32_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
  return hash;
}

// The committed physical bytes of a range, or null (a range beyond the
// physical window or on an uncommitted page is skipped).
const std::uint8_t* PhysicalBytes(vantor::memory::Memory* memory, std::uint32_t address, std::uint32_t length) {
  // Subtracting avoids the wrap that address + length could have. At 0x1FFFF000 there are 0x1000
  // bytes left, so a length of 0x2000 is refused. Refusing zero also keeps the length - 1 below
  // from wrapping.
  if (memory == nullptr || length == 0 || address >= kPhysicalEnd || length > kPhysicalEnd - address) return nullptr;
  vantor::memory::BaseHeap* heap = memory->GetPhysicalHeap();
  if (heap == nullptr ||
      (heap->QueryCommittedRangeAccess(address, address + length - 1) & vantor::memory::kRangeAccessRead) == 0) {
    return nullptr;
  }
  return memory->physical_membase() + address;
}

}  // namespace

void HashTextures(std::uint8_t* base, Phase phase) {
  (void)base;
  Watch& w = State();
  vantor::memory::Memory* memory = CallingMemory();
  const int tick = FrameTick().load() ? 1 : 0;
  std::lock_guard lock(w.mutex);
  for (auto& [address, range] : w.ranges) {
    const std::uint8_t* bytes = PhysicalBytes(memory, address, range.length);
    // The old hash and phase stay, so a change found later is counted from the last phase that
    // could be read.
    if (bytes == nullptr) continue;
    const std::uint64_t hash = Fnv1a64(bytes, range.length);
    if (range.phase >= 0 && hash != range.hash) ++w.changes[tick][range.phase][phase];
    range.hash = hash;
    range.phase = phase;
    ++w.hashed;
  }
}

void SweepTextures() {
  Watch& w = State();
  const std::uint64_t sweep = w.sweep.fetch_add(1);
  std::lock_guard lock(w.mutex);
  // A range noted at sweep count 10 gives 1 at the next sweep and is erased when the result
  // reaches 301. A note arriving between fetch_add and the lock stores a value one higher than
  // sweep; the + 1 then brings the unsigned result to 0 instead of a huge age.
  std::erase_if(w.ranges, [sweep](const auto& entry) { return sweep - entry.second.sweep + 1 > kExpireSweeps; });
}

std::string TextureMembers() {
  Watch& w = State();
  std::lock_guard lock(w.mutex);
  std::map<std::tuple<std::uint32_t, std::uint32_t>, std::uint64_t> groups;
  for (const auto& [address, range] : w.ranges) ++groups[{range.format, range.length}];
  std::string out = fmt::format(R"("vertex_textures":{{"ranges":{},"notes":{},"distinct":{},"hashed":{},"format_bytes_count":[)",
                                w.ranges.size(), w.notes, w.distinct, w.hashed);
  const char* comma = "";
  for (const auto& [key, count] : groups) {
    out += fmt::format("{}[{},{},{}]", comma, std::get<0>(key), std::get<1>(key), count);
    comma = ",";
  }
  out += "]";
  for (int tick : {1, 0}) {
    out += tick == 1 ? R"(,"changes_tick":{)" : R"(,"changes_without_tick":{)";
    comma = "";
    for (int from = 0; from < kPhaseCount; ++from) {
      for (int to = 0; to < kPhaseCount; ++to) {
        if (w.changes[tick][from][to] == 0) continue;
        out += fmt::format(R"({}"{}-{}":{})", comma, kPhaseNames[from], kPhaseNames[to], w.changes[tick][from][to]);
        comma = ",";
      }
    }
    out += "}";
  }
  out += "}";
  return out;
}

void ResetTextures() {
  Watch& w = State();
  std::lock_guard lock(w.mutex);
  w.ranges.clear();
  std::fill(&w.changes[0][0][0], &w.changes[0][0][0] + sizeof(w.changes) / sizeof(std::uint64_t), 0);
  w.hashed = w.notes = w.distinct = 0;
  w.sweep.store(0);
}

}  // namespace motion

void NoteMotionTexture(const std::array<std::uint32_t, 6>& fetch) {
  if (!motion::On()) return;
  const TextureFormatInfo* format = FindTextureFormat(fetch[1] & 0x3F, false);
  // The low 12 bits are not part of the address, so a value up to 4095 names no page. Formats with
  // larger blocks are left out because the size below counts single texels.
  if (fetch[1] <= 4095 || format == nullptr || format->block_edge != 1) return;
  const bool sized = ((fetch[5] >> 9) & 0x3) != 0;
  // Both dimensions are stored less one. The word 0x7E0FF means 256 by 64, or 16384 texels, which
  // at 4 bytes each is exactly the 65536-byte cap. An unsized fetch holds a 24-bit count less one.
  const std::uint64_t texels = sized ? std::uint64_t{(fetch[2] & 0x1FFF) + 1} * (((fetch[2] >> 13) & 0x1FFF) + 1)
                                     : std::uint64_t{fetch[2] & 0xFFFFFF} + 1;
  const auto length =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(texels * format->guest_bytes, motion::kMaxRangeBytes));
  motion::Watch& w = motion::State();
  std::lock_guard lock(w.mutex);
  ++w.notes;
  const std::uint32_t address = fetch[1] & ~0xFFFu;
  auto found = w.ranges.find(address);
  if (found == w.ranges.end()) {
    // A full table ignores new addresses but still refreshes known ones.
    if (w.ranges.size() >= motion::kMaxRanges) return;
    found = w.ranges.emplace(address, motion::Range{0, fetch[1] & 0x3F, 0, 0, -1}).first;
    ++w.distinct;
  }
  found->second.length = length;
  // Renewing the sweep count is what keeps a range that is still bound from expiring.
  found->second.sweep = w.sweep.load();
}

}  // namespace gpu

/*
 * Once per swap, the step compares the draw class and texture totals with those of the swap
 * before, files coming captures in a map keyed by swap number and answers the reason due now. A
 * reason leads to a readback, a reduction, a hash, a file if a folder is set, and a journal
 * record. Swap numbers have to rise, because entries up to the current one are dropped. The
 * attempt counter raised by each capture is what the step checks against its limit.
 */
#include "gpu/diagnostics/transition_captures.h"

#include <fmt/format.h>

#include <cstdlib>

#include "gpu/diagnostics/front_buffer_readback.h"
#include "gpu/host/fnv1a.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/measurement.h"
#include "gpu/resources/texture_registry.h"
#include "platform/window.h"

namespace gpu {
namespace {

constexpr std::uint64_t kOffsets[] = {0, 1, 3, 10, 30};
constexpr std::uint64_t kKeySwaps = 90;
constexpr std::uint32_t kF9 = 3;

TransitionState& ProcessState() {
  static TransitionState state;
  return state;
}

// Class 0 covers up to 8 draws, class 1 covers 9 to 399 and class 2 starts at 400.
std::int32_t DrawClass(std::uint64_t frame_draws) {
  if (frame_draws < 9) return 0;
  return frame_draws < 400 ? 1 : 2;
}

}  // namespace

std::uint64_t ParseTransitionCount(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  return std::strtoull(text, nullptr, 10);
}

std::uint32_t ParseTransitionReduce(const char* text) {
  const unsigned long value = text != nullptr ? std::strtoul(text, nullptr, 10) : 0;
  // Null, text without a number and 0 all end up as 4, so the reduction never divides by zero.
  return value == 1 || value == 2 ? static_cast<std::uint32_t>(value) : 4;
}

std::uint64_t TransitionCaptureCount() {
  static const std::uint64_t count =
      DiagnosticsRequested() ? ParseTransitionCount(std::getenv("VANTOR_NATIVE_TRANSITION_CAPTURES")) : 0;
  return count;
}

std::uint32_t TransitionReduce() {
  static const std::uint32_t reduce = ParseTransitionReduce(std::getenv("VANTOR_NATIVE_TRANSITION_REDUCE"));
  return reduce;
}

std::string TransitionState::Step(std::uint64_t period, std::uint64_t swap, std::uint64_t frame_draws,
                                  const TextureTotalsNow& totals, bool f9_down) {
  const std::int32_t draw_class = DrawClass(frame_draws);
  std::string reason;
  // At most one reason is given per swap, with a class change ahead of forgotten and registered
  // textures. The -1 of the first swap suppresses only the class change; the totals start from 0,
  // so 8 textures registered by then already count.
  if (draw_class != previous_class && previous_class != -1) {
    reason = fmt::format("class-{}-{}", previous_class, draw_class);
  } else if (totals.forgotten > previous_forgotten) {
    reason = fmt::format("forgot-{}", totals.forgotten - previous_forgotten);
  } else if (totals.registered >= previous_registered + 8) {
    reason = fmt::format("registered-{}", totals.registered - previous_registered);
  }
  // The baselines move at every swap, so the threshold applies to a single swap: 7 new textures in
  // each of many swaps never trigger it.
  previous_class = draw_class;
  previous_registered = totals.registered;
  previous_forgotten = totals.forgotten;
  if (!reason.empty()) {
    changes.fetch_add(1, std::memory_order_relaxed);
    // An entry already present is kept. A change at swap 100 files 100, 101, 103, 110 and 130;
    // another at 101 adds 102, 104, 111 and 131, while 101 keeps the first change's "+1" label.
    for (const std::uint64_t offset : kOffsets) schedule.try_emplace(swap + offset, fmt::format("{}+{}", reason, offset));
  }
  // Only the move from up to down counts, so holding the key is one press. Key marks overwrite
  // change marks for the same swaps.
  if (f9_down && !key_down && presses < kTransitionKeyPresses) {
    ++presses;
    for (std::uint64_t i = 0; i < kKeySwaps; ++i) schedule[swap + i] = fmt::format("key{}+{}", presses, i);
  }
  key_down = f9_down;
  std::string chosen;
  // A scheduled reason wins over the periodic one, so a swap is captured once at most.
  if (const auto found = schedule.find(swap); found != schedule.end()) {
    chosen = found->second;
  } else if (period != 0 && swap % period == 0) {
    chosen = "periodic";
  }
  // Removes this swap's entry and any older ones, which keeps the map from growing with entries
  // that can no longer be due.
  schedule.erase(schedule.begin(), schedule.upper_bound(swap));
  // Checked last, so that detection, key state and schedule stay current even when the limit
  // suppresses the capture.
  if (captures.load(std::memory_order_relaxed) >= kTransitionCaptureLimit) chosen.clear();
  return chosen;
}

std::vector<std::uint8_t> ReduceImage(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t reduce) {
  // `reduce` must not be 0, and `pixels` must hold width * height * 4 bytes; neither is checked
  // here. A width of 1283 reduced by 4 gives 320 columns and leaves the last 3 unread.
  const std::uint32_t out_width = width / reduce, out_height = height / reduce;
  const std::uint32_t area = reduce * reduce;
  std::vector<std::uint8_t> out(std::size_t{out_width} * out_height * 4);
  std::uint8_t* o = out.data();
  for (std::uint32_t y = 0; y < out_height; ++y) {
    for (std::uint32_t x = 0; x < out_width; ++x) {
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t row = y * reduce; row < y * reduce + reduce; ++row) {
        const std::uint8_t* p = pixels.data() + (std::size_t{row} * width + std::size_t{x} * reduce) * 4;
        for (std::uint32_t column = 0; column < reduce; ++column, p += 4)
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
      }
      // Adding half the area rounds to nearest, with halves going up: for a 2 x 2 block with sum
      // 10, (10 + 2) / 4 gives 3.
      for (int c = 0; c < 4; ++c) *o++ = static_cast<std::uint8_t>((sum[c] + area / 2) / area);
    }
  }
  return out;
}

std::string CaptureTransition(TransitionState& state, std::uint32_t front, std::uint64_t swap,
                              std::uint64_t frame_draws, const TextureTotalsNow& totals, const std::string& reason,
                              std::uint32_t reduce) {
  // Counted before the readback, so failed attempts use up the limit too.
  state.captures.fetch_add(1, std::memory_order_relaxed);
  const TextureImage image = ReadBackTexture(front);
  const std::uint32_t out_width = image.width / reduce, out_height = image.height / reduce;
  std::uint64_t hash = kFnvOffsetBasis;
  std::string file = "null";
  // Guards the reduction: the image needs at least one full block each way and enough bytes for
  // its stated size. Otherwise the hash stays at its start value and the attempt counts as failed.
  const bool whole = image.read && reduce <= image.width && reduce <= image.height &&
                     image.bytes.size() >= std::uint64_t{image.width} * image.height * 4;
  if (whole) {
    const std::vector<std::uint8_t> reduced = ReduceImage(image.bytes, image.width, image.height, reduce);
    hash = Fnv1a64(kFnvOffsetBasis, reduced.data(), reduced.size());
    const char* folder = std::getenv("VANTOR_NATIVE_FRAME_DIR");
    // Without a folder the record still carries the hash, and "file" stays null. A failed write
    // shows only in "file" and does not raise `failed`.
    if (folder != nullptr && *folder != '\0') {
      const std::string name = fmt::format("transition-{:05}-{}x{}.rgba", swap, out_width, out_height);
      file = WriteWholeFile(fmt::format("{}/{}", folder, name), reduced) ? host::JsonString(name)
                                                                          : R"("write-failed")";
    }
  } else {
    state.failed.fetch_add(1, std::memory_order_relaxed);
  }
  const std::string body = fmt::format(
      R"("swap":{},"reason":{},"frame_draws":{},"texture_bases":{},"textures_registered":{},)"
      R"("texture_bases_forgotten":{},"read":{},"size":[{},{}],"fnv64":"{:016x}","file":{},"engine":{})",
      swap, host::JsonString(reason), frame_draws, totals.bases, totals.registered, totals.forgotten, image.read,
      out_width, out_height, hash, file, image.read ? "null" : host::JsonValueOrString(image.report));
  host::RecordJournal("native-d3d-transition-capture", body);
  return body;
}

void TransitionCaptureAtSwap(std::uint32_t front, std::uint64_t swap, std::uint64_t frame_draws) {
  const std::uint64_t period = TransitionCaptureCount();
  // Leaves before the registry and the key are read, so a period of 0 also turns off change
  // detection and F9 captures.
  if (period == 0) return;
  const std::array<std::uint64_t, 3> registry = TextureRegistryTotals();
  const TextureTotalsNow totals{registry[0], registry[1], registry[2]};
  TransitionState& state = ProcessState();
  const std::string reason =
      state.Step(period, swap, frame_draws, totals, quenmark::platform::IsFunctionKeyDown(kF9));
  if (!reason.empty()) CaptureTransition(state, front, swap, frame_draws, totals, reason, TransitionReduce());
}

std::string TransitionSummary() {
  const TransitionState& state = ProcessState();
  return fmt::format(R"("period":{},"changes":{},"captures":{},"failed":{},"max":{})", TransitionCaptureCount(),
                     state.changes.load(), state.captures.load(), state.failed.load(), kTransitionCaptureLimit);
}

}  // namespace gpu

/*
 * Collects one row of timings, draws, slots and counters per swap and reports them once.
 * MeasureAtSwap builds the row from differences and taken totals, and stores it under the mutex
 * only if the frame had start draws. When enough rows are stored it calls WriteMeasureFrames and
 * then stops the run; a stop elsewhere may write the partial list earlier. The writer puts the raw
 * rows in a file and MeasureStatistics' summary in the journal, and the written flag shuts out
 * later rows and a second report.
 */
#include "gpu/diagnostics/frame_measurement.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "digest/sha256.h"
#include "gpu/diagnostics/frame_files.h"
#include "gpu/diagnostics/front_buffer_readback.h"
#include "gpu/diagnostics/measure_swaps.h"
#include "gpu/diagnostics/pacing_samples.h"
#include "gpu/diagnostics/start_probe.h"
#include "gpu/diagnostics/start_recognition.h"
#include "gpu/diagnostics/transition_captures.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/frame_completion.h"
#include "gpu/host/frame_counts.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/stop.h"
#include "gpu/host/title_loading.h"
#include "gpu/resources/fetch_constants.h"
#include "gpu/resources/guest_buffers.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/resources/texture_registry.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace gpu {
namespace {

constexpr int kComplete = 86;
constexpr std::size_t kWarmup = 300;
// Positions in the counter block whose taken values MeasureAtSwap replaces with gauges; they must
// stay in step with the order of kCounterNames.
constexpr int kSwapNumber = 14, kTextureBases = 15, kHeadersLive = 16, kBuffersHosted = 17, kStageDepth = 27;

// The frame list and the previous values belong to the measuring thread; the
// mutex keeps a stop's early write on another thread clear of an append.
struct Measurement {
  std::mutex mutex;
  // Each row holds the interval, draws and start draws in cells 0 to 2, then kSlotCount times,
  // kSlotCount call counts and the counters. MeasureFramesText, MeasureStatistics and
  // MeasureAtSwap all rely on this layout.
  std::vector<MeasureFrame> frames;
  std::uint64_t previous_ns = 0;
  bool has_previous = false;
  std::uint64_t previous_draws = 0;
  std::uint64_t previous_start_draws = 0;
  bool written = false;
};

Measurement& State() {
  static Measurement* state = new Measurement;  // used by stops until the process ends
  return *state;
}

std::atomic<std::uint64_t> measure_thread{0};
// Remembered from the last swap because WriteMeasureFrames, which a stop may call, is given no
// limiter of its own.
std::atomic<void (*)(std::string&)> limiter_source{nullptr};

std::uint64_t NowNs() {
  return CounterNanoseconds(quenmark::platform::QueryCounter(), quenmark::platform::CounterFrequency());
}

template <typename Names>
std::string QuotedList(const Names& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ',';
    out += fmt::format("\"{}\"", name);
  }
  return out;
}

template <typename Names, typename Value>
std::string Members(const Names& names, Value value) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}\"{}\":{}", i ? "," : "", names[i], value(i));
  return out;
}

}  // namespace

// Whole seconds and the remainder are converted apart, since ticks times a billion would overflow
// 64 bits after about 18.4 billion ticks. With 7 ticks at frequency 3 this gives 2,000,000,000 +
// 333,333,333. At 10 MHz a tick is exactly 100 ns, and a zero frequency yields 0 rather than a
// division by zero.
std::uint64_t CounterNanoseconds(std::int64_t ticks, std::int64_t frequency) {
  const auto t = static_cast<std::uint64_t>(ticks), f = static_cast<std::uint64_t>(frequency);
  if (f == 10'000'000) return t * 100;
  if (f == 0) return 0;
  return t / f * 1'000'000'000 + t % f * 1'000'000'000 / f;
}

// Nearest-rank percentile, which leaves the caller's vector sorted. For four values, p = 50 gives
// (200 + 99) / 100 - 1 = 1, the second smallest, and p = 95 gives index 3, the largest. An empty
// list gives 0.
std::uint64_t Percentile(std::vector<std::uint64_t>& values, std::uint32_t p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::uint64_t scaled = std::uint64_t{p} * values.size();
  const std::uint64_t index = scaled == 0 ? 0 : (scaled + 99) / 100 - 1;
  return values[std::min<std::uint64_t>(index, values.size() - 1)];
}

std::string MeasureFramesText(const std::vector<MeasureFrame>& frames, bool partial) {
  std::string text = fmt::format(
      R"({{"schema":"native-4-4a-measure-frames-v1","units":"ns","slots":[{}],"counters":[{}],"partial":{},)"
      R"("columns":"interval_ns,draws,start_draws,slot ns...,slot calls...,counters...","frames":[)",
      QuotedList(kSlotNames), QuotedList(kCounterNames), partial);
  for (std::size_t i = 0; i < frames.size(); ++i)
    text += fmt::format("{}[{}]", i == 0 ? "\n" : ",\n", fmt::join(frames[i], ","));
  return text + "]}\n";
}

std::string MeasureStatistics(const std::vector<MeasureFrame>& frames) {
  // The warmup is dropped only when something remains after it: 300 frames are all measured, while
  // 301 leave just one.
  const std::size_t warmup = frames.size() > kWarmup ? kWarmup : 0;
  const std::size_t measured = frames.size() - warmup;
  std::vector<std::uint64_t> intervals;
  intervals.reserve(measured);
  std::array<std::uint64_t, kSlotCount> slot_ns{};
  std::array<std::uint64_t, kCounterCount> counters{};
  std::uint64_t with_start = 0, minimum_draws = 0;
  for (std::size_t i = warmup; i < frames.size(); ++i) {
    const MeasureFrame& f = frames[i];
    intervals.push_back(f[0]);
    // Seeded from the first measured frame, as the initial 0 would otherwise win every comparison.
    minimum_draws = i == warmup ? f[1] : std::min(minimum_draws, f[1]);
    with_start += f[2] != 0;
    for (int s = 0; s < kSlotCount; ++s) slot_ns[s] += f[3 + s];
    // The offset steps over the slot call counts, which appear in the raw rows but not in the
    // statistics.
    for (int c = 0; c < kCounterCount; ++c) counters[c] += f[3 + 2 * kSlotCount + c];
  }
  const std::uint64_t median = Percentile(intervals, 50) / 1000, p95 = Percentile(intervals, 95) / 1000,
                      max = Percentile(intervals, 100) / 1000;
  // Both divisions truncate: 2,500,000 ns over 2 frames with divisor 1000 gives 1250 us, and a
  // count of 7 over 2 frames gives 3. With no frames the mean is 0.
  const auto mean = [measured](std::uint64_t sum, std::uint64_t divisor) {
    return measured == 0 ? 0 : sum / measured / divisor;
  };
  return fmt::format(
      R"("warmup":{},"measured":{},"measured_with_start_draws":{},"minimum_draws":{},)"
      R"("interval_us":{{"median":{},"p95":{},"max":{}}},"mean_us_per_frame":{{{}}},"mean_count_per_frame":{{{}}})",
      warmup, measured, with_start, minimum_draws, median, p95, max,
      Members(kSlotNames, [&](std::size_t i) { return mean(slot_ns[i], 1000); }),
      Members(kCounterNames, [&](std::size_t i) { return mean(counters[i], 1); }));
}

// The id is stored anew at each swap, so the answer follows whichever thread swapped last.
bool IsMeasureThread() { return measure_thread.load() == quenmark::platform::CurrentThreadId(); }

void MeasureAtSwap(PPCContext& ctx, void (*limiter)(std::string&)) {
  measure_thread.store(quenmark::platform::CurrentThreadId());
  limiter_source.store(limiter);
  Measurement& state = State();
  const std::uint64_t now = NowNs();
  MeasureFrame frame{};
  const std::uint64_t draws = OwnDrawCount(), start_draws = StartDrawCount();
  frame[0] = state.has_previous ? now - state.previous_ns : 0;
  frame[1] = draws - state.previous_draws;
  frame[2] = start_draws - state.previous_start_draws;
  for (int s = 0; s < kSlotCount; ++s) {
    const SlotTotal total = TakeSlot(s);
    frame[3 + s] = static_cast<std::uint64_t>(total.nanoseconds);
    frame[3 + kSlotCount + s] = static_cast<std::uint64_t>(total.calls);
  }
  Dispatcher* dispatcher = host::ActiveDispatcher();
  const std::uint64_t gauges[][2] = {
      {kSwapNumber, host::SwapCount() + 1},
      {kTextureBases, TextureRegistryTotals()[0]},
      {kHeadersLive, Resources().LiveCount()},
      {kBuffersHosted, BufferStatistics().hosted_live.load()},
      {kStageDepth, dispatcher != nullptr ? dispatcher->TakeStageMax() : 0}};
  std::uint64_t* counters = frame.data() + 3 + 2 * kSlotCount;
  for (int c = 0; c < kCounterCount; ++c) counters[c] = TakeCounter(c);
  // Gauges are set, not summed: they stand in their cells after the take.
  for (const auto& gauge : gauges) counters[gauge[0]] = gauge[1];
  const bool had_previous = state.has_previous;
  // The previous values move on before the early returns below, so a frame that is not stored does
  // not add its time and draws to the next one.
  state.previous_ns = now;
  state.has_previous = true;
  state.previous_draws = draws;
  state.previous_start_draws = start_draws;
  // The first swap has no interval to report, and frames without start draws are not part of the
  // measurement.
  if (start_draws == 0 || !had_previous) return;
  const auto wanted = static_cast<std::size_t>(MeasureSwapCount());
  std::size_t stored = 0;
  {
    // The lock must end with this block: WriteMeasureFrames takes the same non-recursive mutex on
    // this thread.
    std::lock_guard lock(state.mutex);
    if (state.written) return;
    if (state.frames.empty()) state.frames.reserve(wanted);
    state.frames.push_back(frame);
    stored = state.frames.size();
  }
  if (stored < wanted) return;
  WriteMeasureFrames(false);
  StopInOrder(&ctx, host::kMeasurementComplete, kComplete);
}

// The first call that finds a stored frame makes the report. A call on an empty list leaves the
// flag unset, so a later one can still write.
void WriteMeasureFrames(bool partial) {
  Measurement& state = State();
  // Held through the whole report, so the rows cannot change between the file and the statistics;
  // a swap waiting to append then sees the flag and drops its row.
  std::lock_guard lock(state.mutex);
  if (state.written || state.frames.empty()) return;
  state.written = true;
  const std::string text = MeasureFramesText(state.frames, partial);
  // Both strings carry their own JSON quotes when set, so that null can be inserted bare.
  std::string file = "null", digest = "null";
  const char* folder = std::getenv("VANTOR_NATIVE_FRAME_DIR");
  if (folder != nullptr && *folder != '\0') {
    const std::string fragment = WriteFrameText("measure-frames.json", text);
    // WriteFrameBytes puts this marker where the digest would stand. The journal then names it as
    // the file and leaves the digest null.
    const bool whole = fragment.find("write-failed") == std::string::npos;
    file = whole ? R"("measure-frames.json")" : R"("write-failed")";
    if (whole) digest = fmt::format("\"{}\"", Sha256Hex(text.data(), text.size()));
  }
  std::string completion = "[]";
  host::frame_completion::Dump(completion);
  // The result is a pair of members without braces; the journal format below adds them.
  const std::string pacing = WriteFrameText("pacing.json", completion + "\n");
  // The samples asked for and not written yet go out now, with what was taken.
  std::string samples = "null";
  if (PacingSampleCount() != 0 && !PacingSamplesWritten()) samples = fmt::format("{{{}}}", WritePacingSamplesFile(true));
  // Each stays null when its source is absent, which keeps the journal's members the same in every
  // run.
  std::string interrupts = "null", fences = "null", limiter = "null";
  if (host::frame_completion::Started()) host::frame_completion::Stats(interrupts);
  if (DeviceOwner* owner = CurrentDeviceOwner()) fences = owner->FrameEndCounts();
  if (auto* source = limiter_source.load()) source(limiter);
  const char* debug = std::getenv("VANTOR_NATIVE_D3D12_DEBUG");
  const TextureCounters& textures = TextureTotals();
  host::RecordJournal(
      "native-d3d-measure",
      fmt::format(R"("partial":{},"frames":{},{},"file":{},"file_sha256":{},"swaps":{},"start_first_swap":{},)"
                  R"("front_buffer_reads":{},"debug_layer_requested":{},"texture_integral_verify":{},)"
                  R"("texture_uploads":{},"texture_binding_reuses":{},"pacing":{{{}}},"pacing_samples":{},)"
                  R"("pacing_sample_count":{},"interrupts":{},"fences":{},"limiter":{})",
                  partial, state.frames.size(), MeasureStatistics(state.frames), file, digest, host::SwapCount(),
                  StartPairFirstSwap(), FrontBufferReads(), host::JsonString(debug != nullptr ? debug : "unset"),
                  TextureVerifyEnabled(), textures.uploads.load(), textures.binding_reuses.load(), pacing, samples, PacingSamplesTaken(),
                  host::JsonValueOrString(interrupts), host::JsonValueOrString(fences),
                  host::JsonValueOrString(limiter)));
  if (TransitionCaptureCount() != 0) host::RecordJournal("native-d3d-transitions", TransitionSummary());
}

}  // namespace gpu

// The recorder's notes at fixed points of the frame, its counters and the
// "native-d3d-motion" summary every 120 main steps.
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "gpu/host/journal.h"
#include "gpu/interpolation/tick/guest_memory.h"
#include "gpu/interpolation/tick/tick.h"
#include "gpu/presentation/motion_recorder.h"
#include "gpu/presentation/motion_state.h"

namespace gpu {
namespace motion {
namespace {

// Turns the running counters into periodic rates and marks the frame points at which textures and
// the view are sampled. MotionFrameStart sets the tick flag and hashes textures, the view notes
// open and close the window that the effects hook measures against, and MotionFrameEnd counts the
// step. When a summary is due, it is built from the totals and the remembered earlier values,
// journaled, and followed by storing the current values as the next baseline. The shared state
// lives in function-local statics, so the hooks and notes reach the same objects.
constexpr std::uint64_t kSummaryEvery = 120;
// Both constants are addresses of guest pointers, not of the records. BuildSummary follows the
// pointer first and reports zeros when it is null.
constexpr std::uint32_t kClockRecordWord = 0x82C0F080;
constexpr std::uint32_t kTitleIntervalWord = 0x82C0F008;

// What the previous summary saw, for the next one's rates.
struct Previous {
  std::mutex mutex;
  bool any = false;
  std::uint64_t us = 0, main_steps = 0, displays = 0, cameras = 0;
};

Previous& Remembered() {
  static Previous previous;
  return previous;
}

// A zero interval, as in the first summary, gives 0 rather than a division by zero. With 360 now,
// 240 before and 2 seconds the rate is 60.
double Rate(std::uint64_t now, std::uint64_t before, double seconds) {
  return seconds > 0 ? static_cast<double>(now - before) / seconds : 0.0;
}

// JSON has no form for NaN or infinity, so a non-finite guest float is reported as 0.
float Finite(float value) { return std::isfinite(value) ? value : 0.0f; }

std::string EffectMembers() {
  Effects& e = EffectStats();
  std::lock_guard lock(e.mutex);
  const auto mean = [](double sum, std::uint64_t count) { return count != 0 ? sum / static_cast<double>(count) : 0.0; };
  std::string out = fmt::format(
      R"("effects":{{"runs":{},"view_ticks":{},"overlaps":{},"ms_mean":{:.3f},"ms_max":{:.3f},"overlap_ms_mean":{:.3f},)"
      R"("overlap_ms_max":{:.3f},"waits":{},"wait_ms_mean":{:.3f},"wait_ms_max":{:.3f},"wait_timeouts":{},"updates":[)",
      e.runs, e.view_ticks, e.overlaps, mean(e.run_ms_sum, e.runs), e.run_ms_max, mean(e.overlap_ms_sum, e.overlaps),
      e.overlap_ms_max, e.waits, mean(static_cast<double>(e.wait_us_sum) / 1000.0, e.waits),
      static_cast<double>(e.wait_us_max) / 1000.0, e.wait_timeouts);
  // Empty before the first element, so the array has no leading comma. A key 0x1A seen three times
  // prints as ["0000001A",3].
  const char* comma = "";
  for (const auto& [key, count] : e.keys) {
    out += fmt::format(R"({}["{:08X}",{}])", comma, key, count);
    comma = ",";
  }
  return out + "]}";
}

std::string BuildSummary(std::uint64_t now_us) {
  Counters& c = Totals();
  Previous& p = Remembered();
  // Held until the return, so the texture and effects mutexes are taken inside this one. Code
  // holding either of those must not build a summary, or the lock order would reverse.
  std::lock_guard lock(p.mutex);
  const double seconds = p.any ? static_cast<double>(now_us - p.us) / 1e6 : 0.0;
  // Loaded once, so a printed total and the rate derived from it use the same value even while
  // hooks keep counting.
  const std::uint64_t steps = c.main_steps.load(), displays = c.displays.load(), cameras = c.cameras.load();
  const std::uint32_t clock = tick::GuestWordOrZero(kClockRecordWord);
  float period = 0.0f;
  if (clock != 0) tick::ReadGuestFloat(clock + 76, period);
  const std::uint32_t interval_record = tick::GuestWordOrZero(kTitleIntervalWord);
  const tick::TickState& state = *tick::CurrentState();
  std::string out = fmt::format(
      R"("main_steps":{},"displays":{},"cameras":{},"seconds":{:.3f},"main_steps_per_s":{:.3f},"displays_per_s":{:.3f},)"
      R"("cameras_per_s":{:.3f},"fixed":{},"period":{:.6f},"title_interval":{},)"
      R"("tick":{{"index":{},"gate":{},"ticks":{},"skipped":{}}},"mounts":{},"probe_units":{:.3f},)",
      steps, displays, cameras, seconds, Rate(steps, p.main_steps, seconds), Rate(displays, p.displays, seconds),
      Rate(cameras, p.cameras, seconds), clock != 0 ? tick::GuestWordOrZero(clock + 72) : 0, Finite(period),
      interval_record != 0 ? tick::GuestWordOrZero(interval_record + 448) : 0, state.iteration, state.gate,
      state.ticks, state.skipped, c.mounts.load(), Probe());
  out += TextureMembers() + "," + ProbeMembers() + ",";
  out += fmt::format(
      R"("bones":{{"copies":{},"copies_outside_display":{},"copies_other_call":{},"copies_moving":{},"copies_near":{},)"
      R"("copies_far":{},"poses":{},"written":{},"cuts":{},"lost":{},"poses_other_thread":{}}},)",
      c.copies.load(), c.copies_outside.load(), c.copies_other_call.load(), c.copies_moving.load(),
      c.copies_near.load(), c.copies_far.load(), c.poses.load(), c.written.load(), c.cuts.load(), c.lost.load(),
      c.poses_other_thread.load());
  return out + EffectMembers();
}

// Separate from BuildSummary, so a summary can be built without moving the baseline.
void Remember(std::uint64_t now_us) {
  Counters& c = Totals();
  Previous& p = Remembered();
  std::lock_guard lock(p.mutex);
  p.any = true;
  p.us = now_us;
  p.main_steps = c.main_steps.load();
  p.displays = c.displays.load();
  p.cameras = c.cameras.load();
}

}  // namespace

DisplayState& Display() {
  static DisplayState display;
  return display;
}

Counters& Totals() {
  static Counters counters;
  return counters;
}

Effects& EffectStats() {
  static Effects effects;
  return effects;
}

}  // namespace motion

void MotionFrameStart(std::uint8_t* base) {
  if (!motion::On()) return;
  // The flag comes first because HashTextures files changes under it, and the sweep precedes the
  // hash so that expired ranges are not read again.
  motion::FrameTick().store(tick::CurrentState()->tick);
  motion::SweepTextures();
  motion::HashTextures(base, motion::kLoop);
}

void MotionFrameEnd(std::uint8_t*) {
  if (!motion::On()) return;
  // fetch_add returns the old value: from 119 it gives step 120, the first to write a summary.
  const std::uint64_t steps = motion::Totals().main_steps.fetch_add(1) + 1;
  if (steps % motion::kSummaryEvery != 0) return;
  // One timestamp serves both calls, so the next interval starts exactly where this one ends.
  const std::uint64_t now = motion::NowUs();
  host::RecordJournal("native-d3d-motion", motion::BuildSummary(now));
  motion::Remember(now);
}

void MotionViewSample(std::uint8_t*, std::uint32_t) {
  if (!motion::On()) return;
  motion::ProbeView(motion::kViewStart);
  const tick::TickState& state = *tick::CurrentState();
  // Only a gated frame with a logic step opens the overlap window; MotionViewBlockEnd closes it by
  // storing zero.
  if (state.gate && state.tick) {
    motion::Effects& e = motion::EffectStats();
    std::lock_guard lock(e.mutex);
    ++e.view_ticks;
    e.view_start_mark.store(motion::Counter());
  }
}

void MotionViewBlockEnd(std::uint8_t* base) {
  if (!motion::On()) return;
  motion::EffectStats().view_start_mark.store(0);
  motion::HashTextures(base, motion::kDelivered);
  motion::ProbeView(motion::kStageDelivered);
}

void NoteMotionObject(std::uint32_t object) {
  if (!motion::On()) return;
  motion::DisplayState& d = motion::Display();
  if (!d.inside.load()) return;
  ++d.listed;
  motion::Totals().mounts.fetch_add(1);
  if (!d.set.contains(object)) ++d.listed_outside;
}

namespace motion::testing {

void Reset() {
  // Leaves the switch undecided, so the next On() reads the environment again unless EnableForTest
  // decides it first.
  ResetSwitch();
  ResetTextures();
  ResetProbe();
  FrameTick().store(false);
  DisplayState& d = Display();
  d.inside.store(false);
  d.thread.store(0);
  d.listed = d.listed_outside = 0;
  d.set.clear();
  d.transforms.clear();
  d.bones.clear();
  Counters& c = Totals();
  for (auto* counter : {&c.main_steps, &c.displays, &c.cameras, &c.mounts, &c.copies, &c.copies_outside,
                        &c.copies_other_call, &c.copies_moving, &c.copies_near, &c.copies_far, &c.poses, &c.written,
                        &c.cuts, &c.lost, &c.poses_other_thread}) {
    counter->store(0);
  }
  Effects& e = EffectStats();
  {
    std::lock_guard lock(e.mutex);
    e.runs = e.overlaps = e.view_ticks = e.waits = e.wait_timeouts = e.wait_us_sum = e.wait_us_max = 0;
    e.run_ms_sum = e.run_ms_max = e.overlap_ms_sum = e.overlap_ms_max = 0;
    e.keys.clear();
    e.view_start_mark.store(0);
  }
  Previous& p = Remembered();
  std::lock_guard lock(p.mutex);
  p.any = false;
  p.us = p.main_steps = p.displays = p.cameras = 0;
}

void Enable(float probe, const char* frame_dir) {
  // Resetting afterwards would discard the switch that EnableForTest sets.
  Reset();
  EnableForTest(probe, frame_dir);
}

std::string Summary() { return BuildSummary(NowUs()); }

}  // namespace motion::testing

}  // namespace gpu

/*
 * Splits real time into title ticks. Tick adds the time since its last pass to a debt, pays one
 * period from it once enough has gathered, and publishes a tick flag and an alpha from 0 to 1.
 * CheckFrameRate starts the clock anew when the configured rate changes. A repeated Tick returns
 * at once until EndClockFrame or a reset clears the frame's mark. Rates, frame flags and the F8
 * toggle are atomic; the debt, the window sums and the tick state are plain and unlocked, so Tick
 * and a reset must not overlap.
 */
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include "gpu/host/core_log.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/interpolation/tick/clock_internal.h"
#include "gpu/interpolation/tick/collection.h"
#include "gpu/interpolation/tick/guest_memory.h"
#include "gpu/interpolation/tick/interpolation.h"
#include "gpu/presentation/motion_recorder.h"
#include "gpu/interpolation/tick/view_time.h"
#include "gpu/settings/live_settings.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/window.h"

namespace gpu::tick {
namespace {

constexpr std::uint32_t kF8Index = 2;
// Counted in Tick iterations: at 60 a second, one periodic entry about every 5 seconds.
constexpr std::uint64_t kJournalEvery = 300;

std::optional<std::string> Environment(const char* name) {
  return quenmark::platform::GetEnvironmentVariable(name);
}

bool ExactlyOne(const std::optional<std::string>& text) { return text && *text == "1"; }

// VANTOR_NATIVE_FRAME_RATE's leading decimal digits; 0 when it has none.
std::int64_t LeadingNumber(const std::string& text) {
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Leaving here also keeps a long run of digits from overflowing the 64-bit value.
    if (value > 1'000'000) break;  // far out of range already
  }
  return value;
}

// Read while the unit is initialised, as the title's switches are.
struct StartEnvironment {
  // True for any non-empty text, so "0" counts as present and switches interpolation off whatever
  // the frame rate.
  bool interpolation_present = false;
  std::uint32_t view_sector = 0;
};
StartEnvironment ReadStartEnvironment() {
  const auto interpolation = Environment("VANTOR_NATIVE_STATE_INTERPOLATION");
  return {interpolation && !interpolation->empty(),
          ExactlyOne(Environment("VANTOR_NATIVE_VIEW_SECTOR_SWITCH")) ? 1u : 0u};
}
StartEnvironment start_environment = ReadStartEnvironment();

// Read at first use.
struct UseEnvironment {
  bool interpolation_value = false;
  std::uint32_t frame_rate = 0;  // 0: not set or out of range
};
UseEnvironment ReadUseEnvironment() {
  UseEnvironment environment;
  environment.interpolation_value = ExactlyOne(Environment("VANTOR_NATIVE_STATE_INTERPOLATION"));
  if (const auto rate = Environment("VANTOR_NATIVE_FRAME_RATE")) {
    const std::int64_t value = LeadingNumber(*rate);
    // Values outside the range are dropped, not clamped: 29 and 241 both leave 0, and DisplayRate
    // then follows the rate rule.
    if (value >= 30 && value <= 240) environment.frame_rate = static_cast<std::uint32_t>(value);
  }
  return environment;
}
// Returns a reference so that ResetClockForTest can replace the values after first use.
UseEnvironment& UseEnvironmentValues() {
  static UseEnvironment environment = ReadUseEnvironment();
  return environment;
}

std::int32_t AppliedFrameRate() { return AppliedSettings().frame_rate; }

ClockSources& Sources() {
  static ClockSources sources = PlatformClockSources();
  return sources;
}

struct Clock {
  // 0 until ResetClock stores a rate; RuleRate asks the source meanwhile.
  std::atomic<std::int32_t> current_rate{0};
  std::atomic<std::int32_t> pace_rate{0};
  std::atomic<bool> f8_toggle{false};
  bool f8_was_down = false;
  std::int64_t frequency = 0;
  std::int64_t window_start = 0;
  // False makes the next gated pass start with one full period, whatever last_counter holds.
  bool running = false;
  // Seconds elapsed but not yet paid for by a tick; slightly negative after a tick that came
  // early.
  double debt = 0.0;
  std::int64_t last_counter = 0;
  // Gated passes since the last tick; the frame-count estimate of alpha is built on it.
  std::uint32_t sub_steps = 0;
  std::uint64_t capped = 0;
  std::uint64_t window_iterations = 0;
  std::uint64_t window_ticks = 0;
  double window_view_time = 0.0;
  double window_tick_time = 0.0;
  bool ticked_this_frame = false;
  std::atomic<bool> frame_gate{false};
  std::atomic<bool> in_frame{false};
};

Clock& TheClock() {
  static Clock clock;
  return clock;
}

TickState& State() {
  static TickState state;
  return state;
}

std::int32_t RuleRate() {
  const std::int32_t current = TheClock().current_rate.load();
  return current != 0 ? current : Sources().frame_rate();
}

void RecordTick(const char* reason, std::int64_t now) {
  Clock& c = TheClock();
  const TickState& s = State();
  // Before a window has started, the length is 0 and the rates below come out as 0 instead of
  // dividing by it.
  const double window_s = c.frequency > 0 && c.window_start != 0
                              ? static_cast<double>(now - c.window_start) / static_cast<double>(c.frequency)
                              : 0.0;
  const auto per_second = [&](double value) { return window_s > 0.0 ? value / window_s : 0.0; };
  const int view_time = ViewTimeMode();
  host::RecordJournal(
      "native-d3d-tick",
      fmt::format("\"reason\":\"{}\",\"iteration\":{},\"owning\":{},\"gate\":{},\"tick\":{},\"period\":{:.6f},"
                  "\"alpha\":{:.4f},\"frame_rate\":{},\"pace_rate\":{},\"ticks\":{},\"skipped\":{},\"capped\":{},"
                  "\"debt_ms\":{:.3f},\"window_s\":{:.3f},\"window_ticks_per_s\":{:.3f},"
                  "\"window_iterations_per_s\":{:.3f},\"view_time\":{},\"window_view_dt_per_s\":{:.4f},"
                  "\"window_tick_dt_per_s\":{:.4f}",
                  reason, s.iteration, InterpolationEngaged(), s.gate, s.tick, s.period, s.alpha, DisplayRate(),
                  PaceRate(), s.ticks, s.skipped, c.capped, c.debt * 1000.0, window_s,
                  per_second(static_cast<double>(c.window_ticks)),
                  per_second(static_cast<double>(c.window_iterations)), view_time,
                  per_second(c.window_view_time), per_second(c.window_tick_time)));
}

// The title's clock record: whether it runs fixed steps, and their length.
void ReadClockRecord(bool& fixed, float& step) {
  // Cleared first, so a null record or a failed read leaves "not fixed", which keeps the gate
  // closed in Tick.
  fixed = false;
  step = 0.0f;
  const std::uint32_t record = GuestWordOrZero(kClockRecordWord);
  if (record == 0) return;
  std::uint32_t flag = 0;
  float value = 0.0f;
  if (!ReadGuest32(record + kClockFixedOffset, flag) || !ReadGuestFloat(record + kClockStepOffset, value)) return;
  fixed = flag != 0;
  step = value;
}

// Puts the clock in the state of a closed gate: a tick on each pass with alpha 1. The F8 toggle,
// the window sums and the running totals survive.
void ResetClock(std::int32_t rate, std::uint8_t* base) {
  ResetInterpolation(base);
  Clock& c = TheClock();
  TickState& s = State();
  ForgetViewTimePosition();
  ResetViewTimeMode();
  c.ticked_this_frame = false;
  c.running = false;
  c.sub_steps = 0;
  c.last_counter = 0;
  c.debt = 0.0;
  s.gate = false;
  s.tick = true;
  s.alpha = 1.0f;
  c.pace_rate.exchange(0);
  // Storing the rate is what stops CheckFrameRate from resetting again on its next call.
  c.current_rate.exchange(rate);
  host::RecordJournal("native-live-frame-rate", fmt::format("\"frame_rate\":{},\"clock_reset\":true", rate));
  if (auto* log = host::CoreLogger()) log->info("[quenmark] Frame rate: {} (interpolation clock reset)", rate);
}

}  // namespace

ClockSources PlatformClockSources() {
  return {quenmark::platform::QueryCounter, quenmark::platform::CounterFrequency,
          quenmark::platform::IsFunctionKeyDown, AppliedFrameRate};
}

void UseClockSources(const ClockSources& sources) { Sources() = sources; }

// Reads both environments again, but leaves sources set through UseClockSources in place.
void ResetClockForTest() {
  start_environment = ReadStartEnvironment();
  UseEnvironmentValues() = ReadUseEnvironment();
  Clock& c = TheClock();
  c.current_rate = 0;
  c.pace_rate = 0;
  c.f8_toggle = false;
  c.f8_was_down = false;
  c.frequency = 0;
  c.window_start = 0;
  c.running = false;
  c.debt = 0.0;
  c.last_counter = 0;
  c.sub_steps = 0;
  c.capped = 0;
  c.window_iterations = c.window_ticks = 0;
  c.window_view_time = c.window_tick_time = 0.0;
  c.ticked_this_frame = false;
  c.frame_gate = false;
  c.in_frame = false;
  State() = TickState{};
  ResetViewTimeForTest();
  ResetCollectionForTest();
}

const TickState* CurrentState() { return &State(); }

// A present variable decides alone; without it a rate above 30 asks for interpolation, so 30 does
// not.
bool InterpolationRequested() {
  if (start_environment.interpolation_present) return UseEnvironmentValues().interpolation_value;
  return RuleRate() > 30;
}

bool InterpolationActive() { return NativeOn() && InterpolationRequested(); }

// Follows the F8 toggle but not NativeOn; InterpolationActive does the reverse.
bool InterpolationEngaged() { return InterpolationRequested() && !TheClock().f8_toggle.load(); }

// The environment's rate wins; otherwise a rule rate of 30 or less gives 60.
std::uint32_t DisplayRate() {
  if (const std::uint32_t rate = UseEnvironmentValues().frame_rate; rate != 0) return rate;
  const std::int32_t rate = RuleRate();
  return rate >= 31 ? static_cast<std::uint32_t>(rate) : 60u;
}

std::uint32_t PaceRate() {
  const std::int32_t pace = TheClock().pace_rate.load();
  return pace != 0 ? static_cast<std::uint32_t>(pace) : DisplayRate();
}

bool FrameGateOpen() { return TheClock().frame_gate.load(std::memory_order_relaxed); }
bool InFrameHook() { return TheClock().in_frame.load(std::memory_order_relaxed); }
void SetInFrame(bool value) { TheClock().in_frame.store(value, std::memory_order_relaxed); }
void SetFrameGate(bool value) { TheClock().frame_gate.store(value, std::memory_order_relaxed); }
void EndClockFrame() { TheClock().ticked_this_frame = false; }
bool FunctionKeyDown(std::uint32_t index) { return Sources().key_down(index); }
std::uint32_t ViewSectorSwitch() { return start_environment.view_sector; }

void AddViewTimeSums(double view_dt, double tick_dt) {
  TheClock().window_view_time += view_dt;
  TheClock().window_tick_time += tick_dt;
}

// Empty unless the variable is "1", so interpolation requested by the frame rate alone shows no
// text. The F8 toggle is tested before the gate, since it closes the gate as well.
std::string StatusText() {
  if (!start_environment.interpolation_present || !UseEnvironmentValues().interpolation_value) return "";
  if (TheClock().f8_toggle.load()) return "F8: 1/60 s";
  if (!State().gate) return "F8: ticks (fora)";
  return TransformsEnabled() ? "F8: interpolado" : "F8: ticks";
}

void Tick(std::uint8_t* base) {
  Clock& c = TheClock();
  TickState& s = State();
  if (c.ticked_this_frame) return;
  c.ticked_this_frame = true;

  const ClockSources& sources = Sources();
  const std::int64_t now = sources.counter();
  if (c.frequency == 0) {
    c.frequency = sources.frequency();
    c.window_start = now;
  }

  bool flipped = false;
  if (start_environment.interpolation_present) {
    const bool down = sources.key_down(kF8Index);
    // Acts on the press alone, so holding the key flips the toggle once.
    if (down && !c.f8_was_down) {
      c.f8_toggle.exchange(!c.f8_toggle.load());
      flipped = true;
    }
    c.f8_was_down = down;
  } else {
    c.f8_was_down = false;
  }

  s.iteration += 1;

  bool fixed = false;
  float p = 0.0f;
  ReadClockRecord(fixed, p);
  // Both in seconds: u is one displayed frame, t the title's step.
  const double u = 1.0 / static_cast<double>(DisplayRate());
  const double t = static_cast<double>(p);

  // The bounds also protect the divisions by t below from zero and NaN.
  const bool valid = fixed && std::isfinite(p) && p > 0.0001f && p <= 0.25f;
  // The step must span more than 1.25 displayed frames. At 60 Hz a 1/30 s step spans 2 and opens
  // the gate; a 1/60 s step spans 1 and does not.
  const bool gate = InterpolationEngaged() && valid && t > 1.25 * u;
  // With a valid step and a closed gate, each pass ticks, so the pace follows the step: 1/30 s
  // gives 30.
  c.pace_rate.exchange(valid && !gate ? static_cast<std::int32_t>(std::lround(1.0 / t))
                                      : static_cast<std::int32_t>(DisplayRate()));

  const bool changed = gate != s.gate || (gate && s.gate && std::fabs(p - s.period) > 0.000001f);
  s.gate = gate;
  s.period = gate ? p : 0.0f;

  if (gate) {
    // The first gated pass has no earlier counter to measure from; a full period makes it tick at
    // once and leaves no debt.
    double elapsed = c.running ? static_cast<double>(now - c.last_counter) / static_cast<double>(c.frequency) + c.debt
                               : t;
    c.debt = elapsed;
    c.running = true;
    // After a stall at most two periods are kept: with a 1/30 s step, 500 ms becomes 66.7 ms. This
    // pass pays one and the next pays the other, instead of a long run of catch-up ticks.
    if (elapsed > 2.0 * t) {
      elapsed = 2.0 * t;
      c.debt = 2.0 * t;
      c.capped += 1;
    }
    // Half a frame of tolerance lets a slightly early frame tick. At 120 Hz with a 1/60 s step the
    // threshold is 12.5 ms, so 16.6 ms ticks and carries a debt of about -0.07 ms, which keeps the
    // average rate.
    s.tick = elapsed >= t - 0.5 * u;
    double excess = elapsed;
    if (s.tick) {
      c.debt = elapsed - t;
      s.ticks += 1;
      c.sub_steps = 0;
      excess = elapsed - t;
    } else {
      s.skipped += 1;
      c.sub_steps += 1;
    }
    c.window_iterations += 1;
    const double by_frames = static_cast<double>(c.sub_steps) * u / t;
    const double by_time = excess / t;
    // The frame count gives even steps, so it is used while the measured time agrees within half a
    // frame. At 120 Hz and a 1/60 s step, one sub-step gives 0.5; a measured 9 ms gives 0.54,
    // inside the 0.25 tolerance, so alpha is 0.5. After a larger slip the measured time is used.
    double alpha = std::fabs(by_frames - by_time) <= 0.5 * u / t ? by_frames : by_time;
    // Written as a negation so that NaN also becomes 0.
    if (!(alpha >= 0.0)) alpha = 0.0;
    if (alpha > 1.0) alpha = 1.0;
    s.alpha = static_cast<float>(alpha);
    c.last_counter = now;
    if (s.tick) c.window_ticks += 1;
  } else {
    s.tick = true;
    s.alpha = 1.0f;
    // Reopening the gate must not count the time spent closed as debt.
    c.running = false;
    c.debt = 0.0;
    c.sub_steps = 0;
    ForgetViewTimePosition();
    c.last_counter = now;
    c.window_iterations += 1;
    c.window_ticks += 1;
  }

  // A flip usually changes the gate too, so "f8" is named before "mode". The window restarts after
  // the entry, and its rates cover only the time since the previous one.
  if ((flipped || changed || s.iteration % kJournalEvery == 0) && DiagnosticsRequested()) {
    RecordTick(flipped ? "f8" : changed ? "mode" : "periodic", now);
    c.window_start = now;
    c.window_iterations = c.window_ticks = 0;
    c.window_view_time = c.window_tick_time = 0.0;
  }

  MotionFrameStart(base);
}

void CheckFrameRate(std::uint8_t* base) {
  const std::int32_t rate = Sources().frame_rate();
  // The stored rate begins at 0, so the first call with native on and a nonzero rate resets the
  // clock too.
  if (NativeOn() && rate != TheClock().current_rate.load()) ResetClock(rate, base);
}

}  // namespace gpu::tick

/*
 * Shortens the title's clock record to one display frame's share of a logic step, and corrects two
 * title routines to match. ScaleViewTime must run before the view block and RestoreViewTime after
 * it; the state between them is one process-wide ViewTime without a lock. While a record is
 * scaled, the two hooks at the end read the offset and the factor from that state, change one
 * guest float each, call the title's routine and put the float back. Outside that span they pass
 * the call through unchanged.
 */
#include "gpu/interpolation/tick/view_time.h"

#include <bit>
#include <cmath>
#include <optional>
#include <string>

#include "gpu/interpolation/tick/clock_internal.h"
#include "gpu/interpolation/tick/guest_memory.h"
#include "platform/environment.h"
#include "vantor/ppc_context.h"

PPC_EXTERN_FUNC(__imp__sub_8269E838);
PPC_EXTERN_FUNC(__imp__sub_82599CD8);

namespace gpu::tick {
namespace {

struct TimeFields {
  std::int64_t ticks = 0;
  float dt = 0.0f;
  float second_dt = 0.0f;
};

// A nonzero scaled_record means the guest record holds the scaled fields and saved holds the
// originals. The last position outlives the restore, as the next frame measures from it.
struct ViewTime {
  int mode = -1;
  bool position_known = false;
  double last_position = 0.0;
  std::uint32_t scaled_record = 0;
  TimeFields saved;
  TimeFields scaled;
  double factor = 1.0;
  double offset = 0.0;
};

ViewTime& State() {
  static ViewTime state;
  return state;
}

int ModeFromEnvironment() {
  if (!InterpolationRequested()) return 0;
  const auto text = quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_INTERPOLATION_VIEW_TIME");
  if (!text) return 1;
  if (*text == "tick") return 2;
  if (*text == "0") return 0;
  return 1;
}

bool ReadFields(std::uint32_t record, TimeFields& fields) {
  std::uint64_t ticks = 0;
  if (!ReadGuest64(record + kClockTicksOffset, ticks) || !ReadGuestFloat(record + kClockDtOffset, fields.dt) ||
      !ReadGuestFloat(record + kClockSecondDtOffset, fields.second_dt)) {
    return false;
  }
  fields.ticks = static_cast<std::int64_t>(ticks);
  return true;
}

bool WriteFields(std::uint32_t record, const TimeFields& fields) {
  return WriteGuest64(record + kClockTicksOffset, static_cast<std::uint64_t>(fields.ticks)) &&
         WriteGuestFloat(record + kClockDtOffset, fields.dt) &&
         WriteGuestFloat(record + kClockSecondDtOffset, fields.second_dt);
}

// Compares bits, not values: a NaN equals itself, while 0.0 and -0.0 differ. That tells whether
// the guest still holds exactly what was written.
bool SameBits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Scales a guest float at address by k around the call of a title routine and
// puts the word back after it.
template <typename Compute>
void AroundCall(std::uint32_t address, Compute compute, void (*routine)(PPCContext&, std::uint8_t*),
                PPCContext& ctx, std::uint8_t* base) {
  // Kept as a raw word so the value goes back bit for bit. If it cannot be read, the routine still
  // runs, just without the change.
  std::uint32_t saved = 0;
  if (!ReadGuest32(address, saved)) {
    routine(ctx, base);
    return;
  }
  const bool written = WriteGuestFloat(address, compute(std::bit_cast<float>(saved)));
  routine(ctx, base);
  if (written) WriteGuest32(address, saved);
}

}  // namespace

int ViewTimeMode() {
  ViewTime& v = State();
  if (v.mode < 0) v.mode = ModeFromEnvironment();
  return v.mode;
}

void ForgetViewTimePosition() { State().position_known = false; }
void ResetViewTimeMode() { State().mode = -1; }
void ResetViewTimeForTest() { State() = ViewTime{}; }

void ScaleViewTime(std::uint8_t*) {
  ViewTime& v = State();
  // Cleared first, so every early return below leaves the offset at 0 and the factor at 1.0.
  v.scaled_record = 0;
  const TickState& s = *CurrentState();
  if (!InterpolationActive() || !FrameGateOpen() || !s.gate || ViewTimeMode() == 0) return;
  const std::uint32_t record = GuestWordOrZero(kClockRecordWord);
  if (record == 0) return;

  // Position counts logic steps with their fraction: going from 10 steps at alpha 0.5 to 11 at
  // alpha 0.0 is a delta of 0.5. Without a last position the nominal share is used: a period of
  // 1/30 s at 60 frames per second also gives 0.5.
  const double position = static_cast<double>(s.ticks) + static_cast<double>(s.alpha);
  const double delta = v.position_known ? position - v.last_position
                                        : 1.0 / (static_cast<double>(s.period) * static_cast<double>(DisplayRate()));
  v.position_known = true;
  v.last_position = position;
  double factor = 0.0;
  if (v.mode == 2) {
    factor = s.tick ? 1.0 : 0.0;
  } else {
    // A frame never counts as less than none or more than two logic steps, however far the
    // position jumped.
    factor = std::isnan(delta) ? 0.0 : std::fmin(std::fmax(delta, 0.0), 2.0);
  }

  TimeFields saved;
  if (!ReadFields(record, saved)) return;
  TimeFields scaled;
  // The integer field is cut toward zero: 3 ticks at a factor of 0.5 become 1.
  scaled.ticks = static_cast<std::int64_t>(std::trunc(static_cast<double>(saved.ticks) * factor));
  scaled.dt = static_cast<float>(static_cast<double>(saved.dt) * factor);
  scaled.second_dt = static_cast<float>(static_cast<double>(saved.second_dt) * factor);
  if (!WriteFields(record, scaled)) return;

  v.saved = saved;
  v.scaled = scaled;
  // The offset is taken from the unscaled dt: alpha 0.5 of a 1/30 s step is 1/60 s.
  v.offset = v.mode == 2 ? 0.0 : static_cast<double>(s.alpha) * static_cast<double>(saved.dt);
  v.factor = factor;
  v.scaled_record = record;
  AddViewTimeSums(scaled.dt, saved.dt);
}

void RestoreViewTime(std::uint8_t*) {
  ViewTime& v = State();
  if (v.scaled_record != 0) {
    TimeFields now;
    // If the title wrote new time during the view block, its values stay; putting the old ones
    // back would undo that write.
    if (ReadFields(v.scaled_record, now) && now.ticks == v.scaled.ticks && SameBits(now.dt, v.scaled.dt) &&
        SameBits(now.second_dt, v.scaled.second_dt)) {
      WriteFields(v.scaled_record, v.saved);
    }
  }
  v.scaled_record = 0;
  v.offset = 0.0;
  v.factor = 1.0;
}

double ViewTimeOffset() { return State().scaled_record != 0 ? State().offset : 0.0; }
double ViewTimeFactor() { return State().scaled_record != 0 ? State().factor : 1.0; }

}  // namespace gpu::tick

PPC_FUNC_IMPL(sub_8269E838) {
  const double offset = gpu::tick::ViewTimeOffset();
  const std::uint32_t record = ctx.r4.u32;
  if (!(offset > 0.0) || record == 0) {
    __imp__sub_8269E838(ctx, base);
    return;
  }
  float rate = 0.0f;
  if (!gpu::tick::ReadGuestFloat(record + 0x10, rate)) {
    __imp__sub_8269E838(ctx, base);
    return;
  }
  gpu::tick::AroundCall(
      record + 0x48,
      [&](float saved) {
        // For an offset of 1/60 s and a rate of 1.0 this adds 0.5 to the float at +0x48.
        return static_cast<float>(offset * static_cast<double>(rate) * 30.0 + static_cast<double>(saved));
      },
      __imp__sub_8269E838, ctx, base);
}

PPC_FUNC_IMPL(sub_82599CD8) {
  const double factor = gpu::tick::ViewTimeFactor();
  const std::uint32_t record = ctx.r3.u32;
  if (factor == 1.0 || record == 0) {
    __imp__sub_82599CD8(ctx, base);
    return;
  }
  gpu::tick::AroundCall(
      record + 0x24, [&](float saved) { return static_cast<float>(factor * static_cast<double>(saved)); },
      __imp__sub_82599CD8, ctx, base);
}

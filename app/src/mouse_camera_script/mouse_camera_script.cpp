/*
 * Turns the game's camera from mouse motion just before the game's own camera routine runs. The
 * three-argument TurnCamera adds the library's lasting state and the runtime input functions, then
 * calls the full version. That one finds the camera object in guest memory, takes the mouse
 * motion, scales and signs it, limits the step, and writes the rotated offset, the pitch and a
 * linked angle back. Motion beyond the limit waits in CameraState for later calls. Every path ends
 * by calling the wrapped routine once.
 */
#include "mouse_camera_script/mouse_camera_script.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

#include <vantor/byte_order.h>
#include <vantor/cvar.h>
#include <vantor/input/mnk.h>
#include <vantor/logging.h>

namespace quenmark::mouse_camera_script {

namespace {

constexpr float kAnglePerUnit = 0.003f;
constexpr float kQuarter = 0.25f;
constexpr float kTurnLimit = 0.2f;
constexpr float kPitchLimit = 0.1f;
constexpr float kLinkedAngleFactor = 2.5f;
constexpr float kLinkedAngleMin = -0.75f;
constexpr float kLinkedAngleMax = 0.95f;
constexpr int64_t kPendingLifetimeMs = 250;

// Guest addresses from 0xE0000000 up lie 0x1000 bytes further on in host memory: 0xE0000010 is
// found at base + 0xE0001010. The loads and stores below all go through here.
uint8_t* Host(uint8_t* base, uint32_t guest_address) {
  return base + guest_address + (guest_address >= 0xE0000000u ? 0x1000u : 0u);
}

uint32_t LoadWord(uint8_t* base, uint32_t guest_address) {
  return vantor::load_and_swap<uint32_t>(Host(base, guest_address));
}

// Guest words are big-endian, so the bytes are swapped as an integer first and only then
// reinterpreted as a float.
float LoadFloat(uint8_t* base, uint32_t guest_address) { return std::bit_cast<float>(LoadWord(base, guest_address)); }

void StoreFloat(uint8_t* base, uint32_t guest_address, float value) {
  vantor::store_and_swap<uint32_t>(Host(base, guest_address), std::bit_cast<uint32_t>(value));
}

// A steady clock never steps back, so a change of the system time cannot make pending motion look
// stale or fresh.
int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double RuntimeSensitivity() { return vantor::input::mnk::MouseCameraSensitivity(); }

spdlog::logger* CoreLogger() {
  static const vantor::LogCategoryId core = vantor::RegisterLogCategory("core");
  return vantor::GetLoggerRaw(core);
}

// Whether one more line may be traced, counting it. The count stops at the
// limit, so it can never wrap around in a long session.
bool TraceOn(CameraState& state) {
  if (!vantor::cvar::Query<bool>("mouse_camera_trace") || state.trace_count >= kTraceLineLimit) return false;
  ++state.trace_count;
  return true;
}

}  // namespace

// TurnCamera reaches the mouse and the clock only through these pointers, so a caller of the full
// version can supply its own.
const CameraInput& RuntimeCameraInput() {
  static const CameraInput input{&vantor::input::mnk::NoteMouseCameraHook, &vantor::input::mnk::TakeMouseCameraDelta,
                                 &RuntimeSensitivity, &SteadyMilliseconds};
  return input;
}

void TurnCamera(PPCContext& ctx, uint8_t* base, PPCFunc* wrapped, CameraState& state, const CameraInput& input) {
  if (!vantor::cvar::Query<bool>("mouse_camera_direct")) {
    wrapped(ctx, base);
    return;
  }
  // The camera object hangs off the first argument through three words; each
  // is read only when the one before it is set.
  const uint32_t s = ctx.r3.u32;
  const uint32_t w1 = s ? LoadWord(base, s + 32) : 0;
  const uint32_t w2 = w1 ? LoadWord(base, w1 + 4) : 0;
  const uint32_t o = w2 ? LoadWord(base, w2 + 72) : 0;
  const uint32_t f = ctx.r6.u32;
  if (!o || !f) {
    wrapped(ctx, base);
    return;
  }

  input.note_hook();
  float dx = 0.0f;
  float dy = 0.0f;
  input.take_delta(dx, dy);

  // Motion left over from before a pause is stale. The trace says so, since
  // no traced pass carries it on.
  const int64_t now = input.now_ms();
  // A gap of exactly 250 ms still keeps the motion; 251 ms drops it. Calls that returned above did
  // not update previous_ms, so a spell without a camera object counts as a pause too.
  if (now - state.previous_ms > kPendingLifetimeMs) {
    if ((state.pending_turn != 0.0f || state.pending_pitch != 0.0f) && TraceOn(state)) {
      spdlog::logger* logger = CoreLogger();
      if (logger && logger->should_log(spdlog::level::info)) {
        logger->info("[mouse-camera] pending turn {} pitch {} dropped after {} ms", state.pending_turn,
                     state.pending_pitch, now - state.previous_ms);
      }
    }
    state.pending_turn = 0.0f;
    state.pending_pitch = 0.0f;
  }
  state.previous_ms = now;

  // Tested after the motion was taken: `dx` and `dy` are dropped here with the pending rest, so
  // none of it turns the camera once the word is zero again.
  if (LoadWord(base, kInputSuspendedWord) != 0) {
    state.pending_turn = 0.0f;
    state.pending_pitch = 0.0f;
    wrapped(ctx, base);
    return;
  }
  // With no new motion there may still be a pending rest to deliver, so all four values must be
  // zero to skip the work.
  if (dx == 0.0f && dy == 0.0f && state.pending_turn == 0.0f && state.pending_pitch == 0.0f) {
    wrapped(ctx, base);
    return;
  }

  // At sensitivity 1, ten units of motion give 0.03; with the quarter word set, 0.0075.
  float scale = static_cast<float>(input.sensitivity()) * kAnglePerUnit;
  if (LoadWord(base, o + kQuarterScaleOffset) != 0) {
    scale *= kQuarter;
  }
  // Each axis is signed twice, by a global word and by a word in the camera object, so two flips
  // cancel. With all four words zero, positive `dx` gives a negative turn, and positive `dy` a
  // negative pitch step, which raises the stored pitch because the step is subtracted.
  const float h = LoadWord(base, kInvertHorizontalWord) != 0 ? -dx : dx;
  const float v = LoadWord(base, kKeepVerticalWord) != 0 ? dy : -dy;
  const float turn_input = LoadWord(base, o + kTurnUnflippedOffset) == 0 ? -h : h;
  const float pitch_input = LoadWord(base, o + kPitchFlippedOffset) != 0 ? -v : v;

  // At most 0.2 of turn and 0.1 of pitch per call; the rest waits for later calls.
  const float turn_total = state.pending_turn + turn_input * scale;
  const float pitch_total = state.pending_pitch + pitch_input * scale;
  // A total of 0.5 turns 0.2 now and leaves 0.3; without new motion the next calls turn 0.2 and
  // then 0.1.
  const float turn = std::clamp(turn_total, -kTurnLimit, kTurnLimit);
  const float pitch = std::clamp(pitch_total, -kPitchLimit, kPitchLimit);
  state.pending_turn = turn_total - turn;
  state.pending_pitch = pitch_total - pitch;

  // Both coordinates are read before either is stored, since the second store still needs the old
  // first one. The trace prints them as well.
  const float x0 = LoadFloat(base, f);
  const float y0 = LoadFloat(base, f + 4);
  const float p0 = LoadFloat(base, o + kPitchOffset);
  if (turn != 0.0f) {
    // A plain rotation in the plane of the first two floats, which keeps their distance: (1, 0)
    // turned by 0.2 becomes about (0.980, 0.199).
    const float c = std::cos(turn);
    const float sn = std::sin(turn);
    StoreFloat(base, f, x0 * c - y0 * sn);
    StoreFloat(base, f + 4, x0 * sn + y0 * c);
  }
  if (pitch != 0.0f) {
    const float upper = LoadFloat(base, o + kPitchUpperBoundOffset);
    const float p = p0 - pitch;
    // The upper bound is read from the camera object at each pitch change and applied last, so it
    // wins over the zero floor if the two conflict.
    StoreFloat(base, o + kPitchOffset, std::min(upper, std::max(p, 0.0f)));
    // A pitch pushed past its bounds must not keep pushing on later calls.
    if (p < 0.0f || p > upper) {
      state.pending_pitch = 0.0f;
    }
    // Moves against the stored pitch and 2.5 times as far: a step of 0.1 lowers the pitch by 0.1
    // and raises this angle by 0.25. It uses the full step even when the pitch itself was stopped
    // at a bound.
    const float linked = LoadFloat(base, o + kLinkedAngleOffset) + pitch * kLinkedAngleFactor;
    StoreFloat(base, o + kLinkedAngleOffset, std::min(std::max(linked, kLinkedAngleMin), kLinkedAngleMax));
  }

  // The line is counted before the logger is asked, so it uses up the limit even when nothing gets
  // written.
  if (TraceOn(state)) {
    spdlog::logger* logger = CoreLogger();
    if (logger && logger->should_log(spdlog::level::info)) {
      logger->info("[mouse-camera] dx {} dy {} scale {} turn {} pending {} offset ({}, {}) -> ({}, {}) pitch {} -> {}",
                   dx, dy, scale, turn, state.pending_turn, x0, y0, LoadFloat(base, f), LoadFloat(base, f + 4), p0,
                   LoadFloat(base, o + kPitchOffset));
    }
  }

  // Must come after the stores, so that the game's routine works with the turned values.
  wrapped(ctx, base);
}

void TurnCamera(PPCContext& ctx, uint8_t* base, PPCFunc* wrapped) {
  // One set per library: each library links its own copy of this unit.
  static CameraState state;
  TurnCamera(ctx, base, wrapped, state, RuntimeCameraInput());
}

}  // namespace quenmark::mouse_camera_script

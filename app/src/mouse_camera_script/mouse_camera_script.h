// The mouse-camera hook shared by the four AI-script module libraries: with
// mouse_camera_direct on, the mouse motion the runtime has collected turns the
// exploration camera's offset vector and tilts its pitch in guest memory, and
// then the wrapped translated routine carries on with the adjusted values.
#pragma once

#include <cstdint>

#include <vantor/ppc_context.h>

namespace quenmark::mouse_camera_script {

// Guest words of the title's main image that every copy reads.
inline constexpr uint32_t kInputSuspendedWord = 0x82C0F0D8u;  // non-zero: camera input suspended
inline constexpr uint32_t kInvertHorizontalWord = 0x82C0F0DCu;  // non-zero: horizontal motion negated
inline constexpr uint32_t kKeepVerticalWord = 0x82C0F0E0u;  // non-zero: vertical motion not negated

// Offsets in the camera object.
inline constexpr uint32_t kTurnUnflippedOffset = 52;  // zero: the turn input is negated
inline constexpr uint32_t kPitchFlippedOffset = 188;  // non-zero: the pitch input is negated
inline constexpr uint32_t kPitchOffset = 196;  // float, the pitch value
inline constexpr uint32_t kPitchUpperBoundOffset = 860;  // float
inline constexpr uint32_t kLinkedAngleOffset = 1532;  // float, kept in [-0.75, 0.95]
inline constexpr uint32_t kQuarterScaleOffset = 1752;  // non-zero: the scale is quartered

// A trace stops after this many lines per library and process.
inline constexpr int32_t kTraceLineLimit = 2000;

// What one library remembers between passes.
struct CameraState {
  float pending_turn = 0.0f;   // turn beyond the per-call limit, applied later
  float pending_pitch = 0.0f;  // pitch beyond the per-call limit, applied later
  int64_t previous_ms = 0;     // steady-clock time of the previous pass
  int32_t trace_count = 0;     // traced lines so far
};

// The runtime's keyboard-and-mouse calls and the clock the hook uses.
struct CameraInput {
  void (*note_hook)();
  void (*take_delta)(float& dx, float& dy);
  double (*sensitivity)();
  int64_t (*now_ms)();  // steady clock, whole milliseconds
};

// The runtime's calls and the steady clock.
const CameraInput& RuntimeCameraInput();

// One pass of the hook: adjusts the camera from ctx.r3 (the routine's first
// argument) and ctx.r6 (the guest address of the offset vector), then calls
// wrapped with the same context and base. Reads no other register and writes none.
void TurnCamera(PPCContext& ctx, uint8_t* base, PPCFunc* wrapped, CameraState& state, const CameraInput& input);

// The pass as a module library runs it: the library's own state and the runtime.
void TurnCamera(PPCContext& ctx, uint8_t* base, PPCFunc* wrapped);

}  // namespace quenmark::mouse_camera_script

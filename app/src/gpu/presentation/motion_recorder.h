#pragma once
// The motion recorder: a developer instrument that shows how smoothly the
// title's objects, camera and bones move while interpolation inserts display
// frames between logic steps. Off unless diagnostics are on and
// VANTOR_NATIVE_MOTION_RECORD is exactly "1"; then it writes "motion.csv" in
// the frame folder (a block of rows per display), journals a
// "native-d3d-motion" summary every 120 main steps and, with
// VANTOR_NATIVE_MATRIX_PROBE, shifts every drawn object's y translation during
// display frames without a logic step. Every note returns at once while off.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantor/ppc_context.h"

namespace gpu {

bool MotionRecordEnabled();
// At the clock step (and the view-only sub-steps): expire and hash the watched
// texture ranges.
void MotionFrameStart(std::uint8_t* base);
// At the end of the frame hook: one main step; every 120th writes the summary.
void MotionFrameEnd(std::uint8_t* base);
void MotionViewSample(std::uint8_t* base, std::uint32_t r3);
void MotionViewBlockEnd(std::uint8_t* base);
// Every object the collection hook lists.
void NoteMotionObject(std::uint32_t object);
// Every bound texture fetch constant (six host-order words).
void NoteMotionTexture(const std::array<std::uint32_t, 6>& fetch);

// The switch from its two inputs: on only with diagnostics and the text "1".
bool MotionSwitch(bool diagnostics, const char* record);
// VANTOR_NATIVE_MATRIX_PROBE's text: its leading number, 0 when none.
float MotionProbeValue(std::string_view text);
// [start, end, largest count] per run of non-zero counts in [first, end), in
// bytes from `first`.
std::string FormatChangeRuns(const std::uint64_t* counts, std::uint32_t first, std::uint32_t end);

namespace motion::testing {
// Forgets the switch and every counter, table and the file, as at process start.
void Reset();
// Decides the switch on, as the environment would with diagnostics on, with
// the probe value and the frame folder (null: no "motion.csv").
void Enable(float probe, const char* frame_dir);
// The summary body the next 120th main step would journal.
std::string Summary();
}  // namespace motion::testing

}  // namespace gpu

// The title's routines with the recorder's hooks on them.
PPC_EXTERN_FUNC(sub_8265A058);  // display (r3 display record, r4 camera record)
PPC_EXTERN_FUNC(sub_8267A2A0);  // camera update
PPC_EXTERN_FUNC(sub_820FC008);  // draw-list submission
PPC_EXTERN_FUNC(sub_826AB438);  // effects update (r3 list record)
PPC_EXTERN_FUNC(sub_820E91E0);  // bone pose copy (r3 index, r4 pose record)

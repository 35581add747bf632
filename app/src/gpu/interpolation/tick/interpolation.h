#pragma once
// View and transform interpolation: at every logic step the transform matrix
// of each object the title lists for drawing is recorded; in every display
// frame a blend of the last two by the clock's alpha is written into guest
// memory before the title's view function runs, and the saved values are put
// back after its view block unless the title changed them meanwhile.

#include <cstdint>

#include "gpu/interpolation/tick/guest_frees.h"

namespace gpu::tick {

// A transform: 16 floats in row order; elements 12-14 are the translation,
// rows 0-2 the basis. In guest memory 16 big-endian floats.
using Matrix = float[16];

struct TransformEntry {
  std::uint32_t matrix_address = 0;
  std::uint64_t stamp = 0;  // the tick state's ticks at the last capture
  bool valid = false;
  float previous[16] = {};
  float current[16] = {};
  std::uint32_t previous_flags = 0;
  std::uint32_t current_flags = 0;
  bool written = false;  // the restore kept a turn of the title
  float written_matrix[16] = {};
};

// One interpolated write.
struct RestoreRecord {
  std::uint32_t address = 0;
  std::uint32_t count = 0;  // words, always 16
  float written[16] = {};
  float saved[16] = {};
  std::uint32_t key = 0;  // the transform entry's object; 0 for the matrix hook
};

// Per-frame counters.
struct InterpolationStats {
  std::uint32_t interpolated = 0;
  std::uint32_t cuts = 0;
  bool matrix_interpolated = false;
  bool matrix_cut = false;
  std::uint32_t bone_calls = 0;
  std::uint32_t bones_interpolated = 0;
  std::uint32_t bones_cut = 0;
  std::uint32_t bones_lost = 0;
  std::uint32_t bone_calls_other_threads = 0;
  std::uint32_t wait_us = 0;
  bool wait_timed_out = false;
};

// The matrix hook's record of one matrix (keyed by its guest address).
struct MatrixEntry {
  std::uint32_t matrix_address = 0;
  std::uint64_t stamp = 0;
  bool valid = false;
  bool cut = false;  // the last capture was refused as a discontinuity
  float previous[16] = {};
  float current[16] = {};
};

// The bone hook's record of one bone matrix (keyed by its guest address).
struct BoneEntry {
  std::uint32_t model = 0;       // r3 of the bone routine
  std::uint32_t bone_owner = 0;  // the bone's owner record, or 0
  std::uint64_t stamp = 0;
  bool valid = false;
  float previous[16] = {};
  float current[16] = {};
};

// The restore counters, never reset.
struct RestoreCounters {
  std::uint64_t passes = 0;
  std::uint64_t written = 0;
  std::uint64_t changed = 0;
  std::uint64_t turned = 0;
  std::uint64_t rewritten = 0;
  std::uint64_t lost = 0;
};

bool TransformsEnabled();
void ResetInterpolation(std::uint8_t* base);
void RestoreTransforms(std::uint8_t* base);
const InterpolationStats* CurrentStats();
const RestoreCounters* CurrentRestoreCounters();

// False when the address is above 0xFFFFFFC0 or the 64 bytes are not committed.
bool ReadGuestMatrix(std::uint32_t address, float (&out)[16]);
bool WriteGuestMatrix(std::uint32_t address, const float (&values)[16]);
bool IsTransformCut(const float (&previous)[16], const float (&current)[16]);
void InterpolateTransform(const float (&from)[16], const float (&to)[16], float factor, float (&out)[16]);

// On the calling thread: the model r3 while the bone hook runs the title's bone
// routine, else 0.
std::uint32_t BoneCallOwner();

// The maps' entries, or null (for tests and the recorder).
const TransformEntry* FindTransformEntry(std::uint32_t object);
const MatrixEntry* FindMatrixEntry(std::uint32_t matrix);
const BoneEntry* FindBoneEntry(std::uint32_t matrix);

}  // namespace gpu::tick

// The transform matrices of the interpolation hooks: reading and writing them
// in guest memory, the discontinuity test, the blend and the restore records.
#include <bit>
#include <cmath>
#include <cstring>

#include "gpu/interpolation/tick/collection.h"
#include "gpu/interpolation/tick/guest_memory.h"

namespace gpu::tick {
namespace {

// The squares are formed in double, where even the largest float does not overflow.
double RowLength(const float (&m)[16], int row) {
  const double x = m[row * 4], y = m[row * 4 + 1], z = m[row * 4 + 2];
  return std::sqrt(x * x + y * y + z * z);
}

void ToWords(const float (&values)[16], std::uint32_t (&words)[16]) {
  for (int i = 0; i < 16; ++i) words[i] = std::bit_cast<std::uint32_t>(values[i]);
}

}  // namespace

bool ReadGuestMatrix(std::uint32_t address, float (&out)[16]) {
  // 64 bytes from 0xFFFFFFC0 end exactly at 2^32; any higher address would wrap past the end of
  // the guest's address space.
  if (address > 0xFFFFFFC0u) return false;
  std::uint32_t words[16];
  if (!ReadGuestWords(address, words, 16)) return false;
  for (int i = 0; i < 16; ++i) out[i] = std::bit_cast<float>(words[i]);
  return true;
}

bool WriteGuestMatrix(std::uint32_t address, const float (&values)[16]) {
  if (address > 0xFFFFFFC0u) return false;
  std::uint32_t words[16];
  ToWords(values, words);
  return WriteGuestWords(address, words, 16);
}

bool IsDiscontinuity(const float (&previous)[16], const float (&current)[16], const CutLimits& limits) {
  const double dx = double{current[12]} - previous[12];
  const double dy = double{current[13]} - previous[13];
  const double dz = double{current[14]} - previous[14];
  const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  // A NaN distance compares false here and is no cut; Capture refuses such a pair afterwards
  // through AllFinite.
  if (limits.distance_inclusive ? distance >= limits.distance : distance > limits.distance) return true;
  for (int row = 0; row < 3; ++row) {
    const double lp = RowLength(previous, row), lc = RowLength(current, row);
    // A row of almost no length has no direction to compare; written as a negation, the test skips
    // NaN lengths too.
    if (!(lp > 0.000001 && lc > 0.000001)) continue;
    double dot = 0.0;
    for (int i = 0; i < 3; ++i) dot += double{previous[row * 4 + i]} * current[row * 4 + i];
    if (dot / (lp * lc) < limits.cosine) return true;
  }
  return false;
}

bool IsTransformCut(const float (&previous)[16], const float (&current)[16]) {
  // A move of exactly 4.0 still blends and anything further is a cut; a cosine below 0.5 means
  // that a row turned by more than 60 degrees.
  return IsDiscontinuity(previous, current, {4.0, false, 0.5});
}

// Blends element by element, then stretches each basis row to the blended length, since a straight
// blend of two directions comes out short. From (1,0,0) to (0,1,0) at 0.5 the row is (0.5,0.5,0)
// with length 0.707; the scale 1.414 makes it (0.707,0.707,0).
void InterpolateTransform(const float (&from)[16], const float (&to)[16], float factor, float (&out)[16]) {
  for (int i = 0; i < 16; ++i) out[i] = from[i] + (to[i] - from[i]) * factor;
  for (int row = 0; row < 3; ++row) {
    const double length = RowLength(out, row);
    // Opposite rows can cancel out halfway; such a row is left as it is instead of being divided
    // by almost zero.
    if (!(length > 0.000001)) continue;
    const double lp = RowLength(from, row), lc = RowLength(to, row);
    const double scale = (lp + (lc - lp) * factor) / length;
    for (int i = 0; i < 3; ++i) out[row * 4 + i] = static_cast<float>(out[row * 4 + i] * scale);
  }
}

// Compares bits, not numbers: 0.0 and -0.0 differ, and equal NaN patterns match, so any rewrite
// with other bits shows.
bool SameMatrix(const float (&a)[16], const float (&b)[16]) { return std::memcmp(a, b, sizeof(a)) == 0; }

bool AllFinite(const float (&a)[16], const float (&b)[16]) {
  for (int i = 0; i < 16; ++i) {
    if (!std::isfinite(a[i]) || !std::isfinite(b[i])) return false;
  }
  return true;
}

void CopyMatrix(const float (&from)[16], float (&to)[16]) { std::memcpy(to, from, sizeof(to)); }

RestoreRecord MakeRestoreRecord(std::uint32_t address, const float (&written)[16], const float (&saved)[16],
                                std::uint32_t key) {
  RestoreRecord record;
  record.address = address;
  record.count = 16;
  CopyMatrix(written, record.written);
  CopyMatrix(saved, record.saved);
  record.key = key;
  return record;
}

bool RestoreWhenUnchanged(const RestoreRecord& record) {
  float now[16];
  // One changed element is enough to leave all 16 to the title, and an unreadable matrix counts as
  // changed.
  if (!ReadGuestMatrix(record.address, now) || !SameMatrix(now, record.written)) return false;
  WriteGuestMatrix(record.address, record.saved);
  return true;
}

}  // namespace gpu::tick

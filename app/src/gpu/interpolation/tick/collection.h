#pragma once
// The collection state the view hook, the restore and the matrix and bone
// hooks share; all of it lives on the title's main guest thread inside the
// frame hook, except the freed-block list (guest_frees.cpp, under its mutex).

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gpu/interpolation/tick/interpolation.h"

namespace gpu::tick {

struct Collection {
  std::vector<std::uint32_t> collection_list;
  std::vector<std::uint32_t> capture_list;
  std::unordered_map<std::uint32_t, TransformEntry> transforms;
  std::unordered_map<std::uint32_t, MatrixEntry> matrices;
  std::unordered_map<std::uint32_t, BoneEntry> bones;
  std::unordered_set<std::uint32_t> written_set;
  std::unordered_set<std::uint32_t> matrix_seen;
  std::vector<RestoreRecord> restore_list;
  std::vector<RestoreRecord> matrix_restore_list;
  bool collecting = false;
  std::uint32_t collector = 0;
  int turned_mode = -1;
  bool f7_was_down = false;
  RestoreCounters counters;
  int transforms_switch = -1;
  int bones_switch = -1;
  InterpolationStats stats;
};

Collection& TheCollection();
// Everything as at process start, the counters and the turned mode too (tests).
void ResetCollectionForTest();

// The freed-block list: tracking on or off, and the blocks freed since the
// last take (overflow: more than the list holds were freed, some are lost).
void SetFreedTracking(bool on);
bool TakeFreedBlocks(std::vector<std::uint32_t>& out);
void ClearFreedBlocks();
inline constexpr std::size_t kFreedListMost = 1'048'576;

// The capture rule both hooks and the view hook share: previous = consecutive ?
// current : read, current = read; the result says whether the entry is valid
// (consecutive, no cut, all finite) and whether a cut refused it.
struct CaptureResult {
  bool valid = false;
  bool cut = false;
};
template <typename CutTest>
CaptureResult Capture(bool consecutive, float (&previous)[16], float (&current)[16], const float (&read)[16],
                      CutTest is_cut);

// A discontinuity between two captures: the translations further apart than
// `distance` (or as far, when inclusive), or a basis row turned so that the
// cosine of its angle falls below `cosine`.
struct CutLimits {
  double distance;
  bool distance_inclusive;
  double cosine;
};
bool IsDiscontinuity(const float (&previous)[16], const float (&current)[16], const CutLimits& limits);

bool SameMatrix(const float (&a)[16], const float (&b)[16]);
bool AllFinite(const float (&a)[16], const float (&b)[16]);
void CopyMatrix(const float (&from)[16], float (&to)[16]);

// A restore record's values are put back only when the guest still holds every
// written value; true when they were.
bool RestoreWhenUnchanged(const RestoreRecord& record);
RestoreRecord MakeRestoreRecord(std::uint32_t address, const float (&written)[16], const float (&saved)[16],
                                std::uint32_t key);

template <typename CutTest>
CaptureResult Capture(bool consecutive, float (&previous)[16], float (&current)[16], const float (&read)[16],
                      CutTest is_cut) {
  CopyMatrix(consecutive ? current : read, previous);
  CopyMatrix(read, current);
  if (!consecutive) return {false, false};
  if (is_cut(previous, current)) return {false, true};
  return {AllFinite(previous, current), false};
}

}  // namespace gpu::tick

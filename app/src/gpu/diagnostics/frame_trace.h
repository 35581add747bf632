#pragma once
// The frame trace: one frame of the title followed through the renderer.
// Every renderer operation of that frame (draws, clears, resolves, tiling
// brackets, inline quads) is journalled as it happens; at the frame's swap the
// front buffer, the textures the frame wrote into and the textures it sampled
// are read back into files. VANTOR_NATIVE_FRAME_TRACE chooses the frame: "key"
// (F10 in the running game, up to 8 traces), "scene+N" (the first frame with
// 400 or more draws, plus N) or a swap number. Diagnostics only.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace gpu {

inline constexpr std::uint32_t kFrameTraceKeyTraces = 8;
inline constexpr std::size_t kFrameTraceSampledMax = 96;
inline constexpr std::size_t kFrameTraceDescriptionsMax = 400;

class FrameTraceState {
 public:
  enum class Mode { kNumber, kKey, kScene };

  // The switch's text as read once (nothing is set without diagnostics).
  void Configure(const char* text, bool diagnostics);

  // True when a target is set and is the swap in progress.
  bool IsActive(std::uint64_t swap_in_progress) const;
  std::uint64_t Target() const { return target_.load(std::memory_order_acquire); }
  Mode mode() const { return mode_; }

  // The swap hook's step after counting the swap; f10_down is asked only in key mode.
  void AtSwap(std::uint64_t swap, std::uint64_t frame_draws, bool f10_down);
  // One traced operation; `detail` is a run of JSON members (may be empty).
  void Operation(std::uint64_t swap_in_progress, std::string_view op, std::string_view detail,
                 std::uint32_t guest_thread);
  void NoteTexture(std::uint32_t key);
  // A copy the trace made for itself: noted, and released after the readback.
  void NoteSnapshot(std::uint32_t key);
  // A sampled texture for the readback (kept while the list has room).
  void NoteSampled(std::uint32_t key, std::uint32_t levels);
  // True the first time a description is seen in the traced frame (while the set has room).
  bool NoteDescription(const std::string& description);
  // Reads back the noted textures, then the front when not noted, then the
  // sampled levels; releases the snapshots; journals one record and answers
  // its body.
  std::string Readback(std::uint32_t front, std::uint64_t swap, const std::string& folder);
  // Ends a key-mode trace so that the next press can arm another.
  void Reset();

  std::uint64_t operations() const { return operations_; }
  std::uint32_t traces() const { return traces_; }

 private:
  Mode mode_ = Mode::kNumber;
  std::int64_t scene_offset_ = -1;
  std::atomic<std::uint64_t> target_{0};
  std::uint64_t first_scene_swap_ = 0;
  bool key_down_ = false;
  std::uint32_t traces_ = 0;
  // The draw, resolve and swap paths of the one render flow change these.
  std::mutex mutex_;
  std::uint64_t operations_ = 0;
  std::vector<std::uint32_t> noted_;
  std::vector<std::uint32_t> snapshots_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sampled_;
  std::unordered_set<std::string> descriptions_;
};

// The process's trace, configured from VANTOR_NATIVE_FRAME_TRACE on first use.
bool FrameTraceIsActive();
std::uint64_t FrameTraceTarget();
void FrameTraceAtSwap(std::uint64_t swap, std::uint64_t frame_draws);
void FrameTraceOperation(std::string_view op, std::string_view detail);
void FrameTraceNoteTexture(std::uint32_t key);
void FrameTraceNoteSnapshot(std::uint32_t key);
void FrameTraceNoteSampled(std::uint32_t key, std::uint32_t levels);
bool FrameTraceNoteDescription(const std::string& description);
void FrameTraceReadback(std::uint32_t front, std::uint64_t swap);
void FrameTraceReset();

}  // namespace gpu

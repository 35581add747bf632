/*
 * Follows one chosen frame through the renderer and reads back the images it touched. A single
 * process-wide state holds the target swap number; the swap step arms it, traced operations and
 * texture notes gather under a mutex, and the readback turns them into files and one journal
 * record. The frame in progress is numbered as the counted swaps plus one. In key mode a reset has
 * to follow the readback before another press can arm a trace.
 */
#include "gpu/diagnostics/frame_trace.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gpu/diagnostics/front_buffer_readback.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/title_loading.h"
#include "gpu/host/guest_thread.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/measurement.h"
#include "platform/window.h"

namespace gpu {
namespace {

constexpr std::uint32_t kF10 = 4;
constexpr std::uint64_t kHeavyFrameDraws = 400;

// "file" of a readback element: the written path with forward slashes,
// "write-failed", or empty when nothing was to be written.
std::string WrittenFile(const std::string& folder, bool read, const std::string& name,
                        const std::vector<std::uint8_t>& bytes) {
  // The caller reports this text as it stands, so a failed write shows up in the record and does
  // not stop the readback.
  if (folder.empty() || !read) return "";
  const std::string path = fmt::format("{}/{}", folder, name);
  return WriteWholeFile(path, bytes) ? ForwardSlashes(path) : "write-failed";
}

FrameTraceState& ProcessTrace() {
  static FrameTraceState state;
  static std::once_flag parsed;
  // The static's own construction is thread-safe, but configuring it is a second step; call_once
  // makes any other thread wait until that step is finished.
  std::call_once(parsed, [] { state.Configure(std::getenv("VANTOR_NATIVE_FRAME_TRACE"), DiagnosticsRequested()); });
  return state;
}

}  // namespace

void FrameTraceState::Configure(const char* text, bool diagnostics) {
  // Leaves the target at 0, which IsActive takes as no trace at all.
  if (!diagnostics || text == nullptr || *text == '\0') return;
  const std::string_view value(text);
  if (value == "key") {
    mode_ = Mode::kKey;
  } else if (value.size() >= 6 && value.starts_with("scene+")) {
    mode_ = Mode::kScene;
    // A negative offset never arms, because AtSwap asks for at least 0 before it sets the target.
    scene_offset_ = std::strtoll(text + 6, nullptr, 10);
  } else {
    // The mode stays kNumber, so AtSwap does nothing and the target is fixed from here on. Text
    // without a leading number parses as 0 and traces nothing.
    target_.store(std::strtoull(text, nullptr, 10), std::memory_order_release);
  }
}

bool FrameTraceState::IsActive(std::uint64_t swap_in_progress) const {
  const std::uint64_t target = Target();
  // Zero means not armed, so it is ruled out before the comparison.
  return target != 0 && target == swap_in_progress;
}

void FrameTraceState::AtSwap(std::uint64_t swap, std::uint64_t frame_draws, bool f10_down) {
  if (mode_ == Mode::kKey) {
    // Arms on the press only: holding F10 down gives one trace, and a press while a target is
    // still set is ignored. The trace count is not cleared by Reset, so the limit holds for the
    // whole process.
    if (f10_down && !key_down_ && Target() == 0 && traces_ < kFrameTraceKeyTraces) {
      ++traces_;
      // This swap is already counted, so the frame now beginning is the next one: a press seen at
      // swap 120 traces swap 121.
      target_.store(swap + 1, std::memory_order_release);
      host::RecordJournal("native-d3d-frame-trace-armed",
                          fmt::format(R"("key":"F10","trace":{},"swap":{},"frame_draws":{},"target_swap":{})", traces_,
                                      swap, frame_draws, swap + 1));
    }
    // Stored on every key-mode swap, armed or not; otherwise a key held through a trace would look
    // like a new press after the reset.
    key_down_ = f10_down;
  } else if (mode_ == Mode::kScene) {
    // Only the first heavy frame counts, since first_scene_swap_ then stays set and later ones
    // cannot move the target. With "scene+10" and swap 500 the first to reach 400 draws, the
    // target is 510.
    if (frame_draws >= kHeavyFrameDraws && scene_offset_ >= 0 && first_scene_swap_ == 0) {
      first_scene_swap_ = swap;
      target_.store(swap + static_cast<std::uint64_t>(scene_offset_), std::memory_order_release);
      host::RecordJournal("native-d3d-frame-trace-armed",
                          fmt::format(R"("scene_first_swap":{},"frame_draws":{},"target_swap":{})", swap, frame_draws,
                                      Target()));
    }
  }
}

void FrameTraceState::Operation(std::uint64_t swap_in_progress, std::string_view op, std::string_view detail,
                                std::uint32_t guest_thread) {
  std::uint64_t n;
  {
    // The lock covers only the numbering, which starts at 1. Journalling happens outside it, so
    // records from two threads may be written out of order and "n" tells the true sequence.
    std::lock_guard lock(mutex_);
    n = ++operations_;
  }
  std::string body = fmt::format(R"("swap":{},"n":{},"op":{},"thread":{})", swap_in_progress, n,
                                 host::JsonString(op), guest_thread);
  // The detail is a run of members inside the same object, so the comma may be written only when
  // there is one.
  if (!detail.empty()) {
    body += ',';
    body += host::JsonMembersOr("detail", detail);
  }
  host::RecordJournal("native-d3d-frame-trace", body);
}

void FrameTraceState::NoteTexture(std::uint32_t key) {
  std::lock_guard lock(mutex_);
  // Each key is kept once, in the order first noted, so that a texture written by many draws is
  // read back a single time.
  if (std::find(noted_.begin(), noted_.end(), key) == noted_.end()) noted_.push_back(key);
}

void FrameTraceState::NoteSnapshot(std::uint32_t key) {
  std::lock_guard lock(mutex_);
  // A key that was noted before does not enter the snapshot list, so the readback will not release
  // a texture that the trace did not make.
  if (std::find(noted_.begin(), noted_.end(), key) != noted_.end()) return;
  noted_.push_back(key);
  snapshots_.push_back(key);
}

void FrameTraceState::NoteSampled(std::uint32_t key, std::uint32_t levels) {
  std::lock_guard lock(mutex_);
  // Once the list is full, further keys are dropped. For a key already listed the first level
  // count stays.
  if (sampled_.size() >= kFrameTraceSampledMax) return;
  const auto same = [key](const auto& entry) { return entry.first == key; };
  if (std::find_if(sampled_.begin(), sampled_.end(), same) == sampled_.end()) sampled_.emplace_back(key, levels);
}

bool FrameTraceState::NoteDescription(const std::string& description) {
  std::lock_guard lock(mutex_);
  // A full set answers false even for a new description, so callers see it as already known.
  if (descriptions_.size() >= kFrameTraceDescriptionsMax) return false;
  return descriptions_.insert(description).second;
}

std::string FrameTraceState::Readback(std::uint32_t front, std::uint64_t swap, const std::string& folder) {
  std::vector<std::uint32_t> keys, snapshots;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sampled;
  std::uint64_t operations;
  {
    // The lists are taken under the lock and the slow engine reads run without it. The snapshots
    // are swapped out, not copied, so a second readback cannot release them twice; the other lists
    // stay until Reset.
    std::lock_guard lock(mutex_);
    keys = noted_;
    snapshots.swap(snapshots_);
    sampled = sampled_;
    operations = operations_;
  }
  if (std::find(keys.begin(), keys.end(), front) == keys.end()) keys.push_back(front);
  std::string textures;
  for (const std::uint32_t key : keys) {
    const TextureImage image = ReadBackTexture(key);
    const PixelCounts counts = CountPixels(image.bytes);
    // Swap 121, key 7 and a 1280x720 image give "trace-0121-7-1280x720.rgba". A refused read still
    // gets its entry, with "read" false and an empty file name.
    const std::string file = WrittenFile(
        folder, image.read, fmt::format("trace-{:04}-{}-{}x{}.rgba", swap, key, image.width, image.height), image.bytes);
    textures += fmt::format(
        R"({}{{"key":{},"front":{},"read":{},"size":[{},{}],"nonblack_pixels":{},"opaque_pixels":{},"file":{},)"
        R"("engine":{}}})",
        textures.empty() ? "" : ",", key, key == front, image.read, image.width, image.height, counts.nonblack,
        counts.opaque, host::JsonString(file), host::JsonValueOrString(image.report));
  }
  Dispatcher* dispatcher = host::ActiveDispatcher();
  // The snapshots were made only to be read here.
  for (const std::uint32_t key : snapshots) {
    std::string ignored;
    if (dispatcher != nullptr) {
      // Has to come after the loop above, because the snapshots are also among the noted keys and
      // are read there. A refused release is ignored.
      dispatcher->Run([key](Engine& engine, std::string& why) { return engine.ReleaseTexture(key, why); }, ignored);
    }
  }
  std::string levels_text;
  for (const auto& [sampled_key, levels] : sampled) {
    const std::uint32_t key = sampled_key;  // a name the reader's lambda can capture
    for (std::uint32_t level = 0; level < levels; ++level) {
      std::vector<std::uint8_t> bytes;
      std::uint32_t format = 0, width = 0, height = 0, row_bytes = 0;
      std::string report;
      // Without a dispatcher the call is skipped, leaving the read false and the report empty.
      const bool read = dispatcher != nullptr &&
                        dispatcher->Run(
                            [&](Engine& engine, std::string& why) {
                              return engine.ReadSampled(key, level, bytes, format, width, height, row_bytes, why);
                            },
                            report);
      const std::string file = WrittenFile(
          folder, read,
          fmt::format("trace-{:04}-tex-{}-l{}-f{}-{}x{}-r{}.bin", swap, key, level, format, width, height, row_bytes),
          bytes);
      levels_text += fmt::format(R"({}{{"key":{},"level":{},"file":{},"engine":{}}})", levels_text.empty() ? "" : ",",
                                 key, level, host::JsonString(file), host::JsonValueOrString(report));
      // The first level that cannot be read ends this texture, but its entry with the engine's
      // report has already been added.
      if (!read) break;
    }
  }
  const std::string body = fmt::format(R"("swap":{},"ops":{},"textures":[{}],"sampled":[{}])", swap, operations,
                                       textures, levels_text);
  host::RecordJournal("native-d3d-frame-trace-readback", body);
  return body;
}

void FrameTraceState::Reset() {
  // In the other modes the target stays as it is, and so do the collected notes.
  if (mode_ != Mode::kKey) return;
  std::lock_guard lock(mutex_);
  noted_.clear();
  sampled_.clear();
  descriptions_.clear();
  operations_ = 0;
  // Cleared after the lists, because AtSwap reads the target without the lock and may arm a new
  // trace as soon as it is 0. The snapshot list needs no clearing here, since Readback empties it.
  target_.store(0, std::memory_order_release);
}

bool FrameTraceIsActive() { return ProcessTrace().IsActive(host::SwapCount() + 1); }

std::uint64_t FrameTraceTarget() { return ProcessTrace().Target(); }

void FrameTraceAtSwap(std::uint64_t swap, std::uint64_t frame_draws) {
  FrameTraceState& trace = ProcessTrace();
  const bool key = trace.mode() == FrameTraceState::Mode::kKey;
  trace.AtSwap(swap, frame_draws, key && quenmark::platform::IsFunctionKeyDown(kF10));
}

void FrameTraceOperation(std::string_view op, std::string_view detail) {
  ProcessTrace().Operation(host::SwapCount() + 1, op, detail, host::CallingGuestThread());
}

void FrameTraceNoteTexture(std::uint32_t key) { ProcessTrace().NoteTexture(key); }

void FrameTraceNoteSnapshot(std::uint32_t key) { ProcessTrace().NoteSnapshot(key); }

void FrameTraceNoteSampled(std::uint32_t key, std::uint32_t levels) { ProcessTrace().NoteSampled(key, levels); }

bool FrameTraceNoteDescription(const std::string& description) {
  return ProcessTrace().NoteDescription(description);
}

void FrameTraceReadback(std::uint32_t front, std::uint64_t swap) {
  const char* folder = std::getenv("VANTOR_NATIVE_FRAME_DIR");
  // Without a folder the images are still read and counted, but no files are written.
  ProcessTrace().Readback(front, swap, folder != nullptr ? folder : "");
}

void FrameTraceReset() { ProcessTrace().Reset(); }

}  // namespace gpu

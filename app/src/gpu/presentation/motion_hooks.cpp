// The recorder's hooks on the title's display, camera, draw-list, effects and
// bone-copy routines. Each runs the translated routine it replaces; while the
// recorder is off they add nothing but that call (and the list hook's drawn
// note, which the destruction order needs in every mode).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gpu/host/destruction_order.h"
#include "gpu/host/outside.h"
#include "gpu/interpolation/tick/guest_memory.h"
#include "gpu/interpolation/tick/interpolation.h"
#include "gpu/interpolation/tick/tick.h"
#include "gpu/presentation/motion_recorder.h"
#include "gpu/presentation/motion_state.h"
#include "vantor/thread.h"

// Wraps five title routines so that measurements are taken around the translated code. The display
// hook hands its routine to RecordDisplay, while the others call theirs directly. The camera and
// bone hooks raise the atomic totals, the draw-list hook brackets submission with texture hashes,
// and the effects hook tallies its list locally before merging the result under the Effects mutex.
// The bone hook depends on the display state: a copy is noted only while a display is in progress
// on the same thread, and is otherwise counted as outside.
PPC_EXTERN_FUNC(__imp__sub_8265A058);
PPC_EXTERN_FUNC(__imp__sub_8267A2A0);
PPC_EXTERN_FUNC(__imp__sub_820FC008);
PPC_EXTERN_FUNC(__imp__sub_826AB438);
PPC_EXTERN_FUNC(__imp__sub_820E91E0);

namespace gpu::motion {
namespace {

constexpr std::uint32_t kMaxEffects = 4096;
constexpr std::size_t kMaxEffectKeys = 64;

// The caller holds the Effects mutex, since count and sum must move together for the summary's
// mean to be right.
void AddTimed(std::uint64_t& count, double& sum, double& max, double ms) {
  ++count;
  sum += ms;
  max = std::max(max, ms);
}

}  // namespace
}  // namespace gpu::motion

using namespace gpu;
using gpu::tick::GuestWordOrZero;

PPC_FUNC_IMPL(sub_8265A058) {
  motion::ProbeView(motion::kStageDisplayIn);
  if (!motion::On()) {
    __imp__sub_8265A058(ctx, base);
    return;
  }
  // The frame's own statistics, not a copy: the display reads them after the
  // title's display routine, whose bone routine adds its poses to them.
  static const tick::InterpolationStats none{};
  const tick::InterpolationStats* stats = tick::CurrentStats();
  motion::RecordDisplay(ctx, base, *tick::CurrentState(), stats != nullptr ? *stats : none, __imp__sub_8265A058);
}

PPC_FUNC_IMPL(sub_8267A2A0) {
  if (motion::On()) motion::Totals().cameras.fetch_add(1);
  motion::ProbeView(motion::kCameraIn);
  __imp__sub_8267A2A0(ctx, base);
  motion::ProbeView(motion::kCameraOut);
}

PPC_FUNC_IMPL(sub_820FC008) {
  const bool on = motion::On();
  if (on) motion::HashTextures(base, motion::kListsIn);
  __imp__sub_820FC008(ctx, base);
  destruction_order::NoteDrawn();
  if (on) motion::HashTextures(base, motion::kListsOut);
}

PPC_FUNC_IMPL(sub_826AB438) {
  host::RegisterSampledThread("effects");
  host::ReportThreadRole("effects");
  if (!motion::On()) {
    __imp__sub_826AB438(ctx, base);
    return;
  }
  const std::int64_t t0 = motion::Counter();
  std::vector<std::pair<std::uint32_t, std::uint64_t>> counted;
  // r3 is read before the call because the routine may overwrite it; it also carries return
  // values.
  const std::uint32_t list = ctx.r3.u32;
  const std::uint32_t array = tick::GuestWordOrZero(list);
  // The guest word is capped, so a wild length costs at most 4096 iterations.
  const std::uint32_t length = std::min(tick::GuestWordOrZero(list + 4), motion::kMaxEffects);
  for (std::uint32_t i = 0; array != 0 && i < length; ++i) {
    const std::uint32_t element = GuestWordOrZero(array + 4 * i);
    const std::uint32_t first = element != 0 ? GuestWordOrZero(element) : 0;
    if (first == 0) continue;
    const std::uint32_t key = GuestWordOrZero(first + 12);
    auto found = std::find_if(counted.begin(), counted.end(), [key](const auto& k) { return k.first == key; });
    if (found == counted.end()) {
      counted.emplace_back(key, 1);
    } else {
      ++found->second;
    }
  }
  __imp__sub_826AB438(ctx, base);
  const std::int64_t t1 = motion::Counter();
  motion::Effects& e = motion::EffectStats();
  // Taken after the routine has returned, so a summary or view note does not wait for a whole
  // effects run.
  std::lock_guard lock(e.mutex);
  motion::AddTimed(e.runs, e.run_ms_sum, e.run_ms_max, motion::CounterMs(t1 - t0));
  if (const std::int64_t mark = e.view_start_mark.load(); mark != 0) {
    // The overlap runs from the later of the two starts. A run from 100 to 250 with a mark at 180
    // adds 70 ticks; with a mark at 40 it adds all 150. A zero mark means no view block is being
    // timed.
    motion::AddTimed(e.overlaps, e.overlap_ms_sum, e.overlap_ms_max, motion::CounterMs(t1 - std::max(t0, mark)));
  }
  for (const auto& [key, count] : counted) {
    // The binary search needs ascending keys, and inserting at the found position keeps them so.
    // At 64 keys a new one is dropped while known ones go on counting.
    auto at = std::lower_bound(e.keys.begin(), e.keys.end(), key, [](const auto& k, std::uint32_t v) { return k.first < v; });
    if (at != e.keys.end() && at->first == key) {
      at->second += count;
    } else if (e.keys.size() < motion::kMaxEffectKeys) {
      e.keys.insert(at, {key, count});
    }
  }
}

PPC_FUNC_IMPL(sub_820E91E0) {
  if (motion::On()) {
    motion::DisplayState& d = motion::Display();
    if (d.inside.load() && d.thread.load() == vantor::thread::current_thread_system_id()) {
      motion::NoteBoneCopy(ctx.r3.u32, ctx.r4.u32, ctx.lr);
    } else {
      motion::Totals().copies_outside.fetch_add(1);
    }
  }
  __imp__sub_820E91E0(ctx, base);
}

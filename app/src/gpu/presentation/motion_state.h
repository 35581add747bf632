#pragma once
// The motion recorder's process-wide state, shared by its notes, its hooks and
// its summary. All of it starts at zero and only grows while the process runs.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "gpu/interpolation/tick/interpolation.h"
#include "gpu/interpolation/tick/tick.h"
#include "vantor/ppc_context.h"

namespace gpu::motion {

// Texture phases: the named points of a frame between which a watched texture
// range may change.
enum Phase : int { kLoop, kDisplayIn, kDisplayOut, kDelivered, kListsIn, kListsOut, kPhaseCount };
// View-probe stages: the named points between which the view record may change.
enum Stage : int { kViewStart, kStageDisplayIn, kCameraIn, kCameraOut, kStageDisplayOut, kStageDelivered, kStageCount };

// The switch's answers (deciding the switch on the first call).
bool On();
float Probe();
// "motion.csv", or null when the recorder runs without it.
std::FILE* File();
// Performance-counter value and microseconds since the recorder's clock origin.
std::int64_t Counter();
std::uint64_t NowUs();
double CounterMs(std::int64_t ticks);
void ResetSwitch();
void EnableForTest(float probe, const char* frame_dir);

// The tick flag of the current frame, remembered at the frame start.
std::atomic<bool>& FrameTick();

// Texture watch.
void HashTextures(std::uint8_t* base, Phase phase);
void SweepTextures();
std::string TextureMembers();  // "vertex_textures":{...}
void ResetTextures();

// View probe.
void ProbeView(Stage stage);
std::string ProbeMembers();  // "probe":{...}
void ResetProbe();

struct DisplayTransform {
  std::uint32_t object = 0;
  float x = 0, y = 0, z = 0;
};
struct BoneRow {
  std::uint32_t object = 0;
  std::uint32_t model = 0;
  std::uint32_t index = 0;
  float world[3] = {};
  float local[3] = {};
  float distance = 0;
};

// Written only by the display hook on the title's main thread; read by the
// hooks the display routine calls.
struct DisplayState {
  std::atomic<bool> inside{false};
  std::atomic<std::uint32_t> thread{0};
  std::uint32_t listed = 0;
  std::uint32_t listed_outside = 0;
  std::unordered_set<std::uint32_t> set;
  std::vector<DisplayTransform> transforms;
  std::vector<BoneRow> bones;
};
DisplayState& Display();

struct Counters {
  std::atomic<std::uint64_t> main_steps{0}, displays{0}, cameras{0}, mounts{0};
  // Bones, in summary order.
  std::atomic<std::uint64_t> copies{0}, copies_outside{0}, copies_other_call{0}, copies_moving{0}, copies_near{0},
      copies_far{0}, poses{0}, written{0}, cuts{0}, lost{0}, poses_other_thread{0};
};
Counters& Totals();

// Effects statistics, guarded by `mutex`, except the view-start mark.
struct Effects {
  std::mutex mutex;
  std::uint64_t runs = 0, overlaps = 0, view_ticks = 0, waits = 0, wait_timeouts = 0;
  double run_ms_sum = 0, run_ms_max = 0, overlap_ms_sum = 0, overlap_ms_max = 0;
  std::uint64_t wait_us_sum = 0, wait_us_max = 0;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> keys;  // ascending, at most 64
  std::atomic<std::int64_t> view_start_mark{0};
};
Effects& EffectStats();

// The display hook's work around the title's display routine `run` (r3 the
// display record, r4 the camera record), with the frame's tick state and
// interpolation statistics.
void RecordDisplay(PPCContext& ctx, std::uint8_t* base, const tick::TickState& state,
                   const tick::InterpolationStats& stats, PPCFunc* run);
// A bone pose copy made on the display thread during a display.
void NoteBoneCopy(std::uint32_t index, std::uint32_t pose, std::uint64_t lr);

}  // namespace gpu::motion

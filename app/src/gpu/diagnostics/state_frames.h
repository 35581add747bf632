#pragma once
// The swap side of the state capture: every swap closes the frame the draw
// records filled, recording starts with the first frame holding a start
// candidate draw, chosen frames leave dump, raster and image files, and after
// the configured number of frames "state-frames.json" is written and the run
// ends with 86.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu/diagnostics/state_capture_config.h"
#include "gpu/diagnostics/state_clock.h"
#include "gpu/diagnostics/state_draw.h"
#include "vantor/ppc_context.h"

namespace gpu {

// One row of "frames".
struct StateFrameRecord {
  std::uint32_t swaps = 0;
  std::uint32_t vblanks = 0;
  std::uint32_t flips = 0;
  std::uint64_t clock = 0;
  std::uint64_t clock_calls = 0;
  std::int64_t qpc = 0;
  std::uint32_t draws = 0;
  std::uint32_t red = 0;
  std::uint32_t white = 0;
  std::uint64_t digest = 0;
};

// The run's state; used only on the swap thread.
struct StateFrameRun {
  bool started = false;
  bool done = false;
  std::vector<StateFrameRecord> frames;
  std::vector<std::vector<StateDrawComponents>> components;
  std::vector<std::string> captures;
  std::uint64_t previous_calls = 0;
};

StateFrameRun& CurrentStateFrameRun();

// Writes `bytes` as `name` into VANTOR_NATIVE_FRAME_DIR and sets the file
// fragment ("file" and "sha256" members); false when nothing was written.
bool WriteStateFile(const std::string& name, const void* bytes, std::size_t size, std::string& fragment);
// The summary text of a run.
std::string StateFramesText(const StateFrameRun& run, const StateCaptureConfig& config, StateClock& clock,
                            bool native);
// Writes the summary as "state-frames.json"; answers its file fragment.
std::string WriteStateFrames(bool native);

// Per swap; answers the frame whose reference image the caller captures after
// the title's swap, or -1.
std::int64_t CaptureStateFrame(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, bool native,
                               std::uint32_t front_buffer);
// Reference run, after the title's swap.
void StateCaptureAtSwap(PPCContext& ctx, std::uint8_t* base, std::uint32_t device,
                        const std::array<std::uint32_t, 6>& fetch, std::uint64_t k);
// The native readback of the front buffer as a capture record.
std::string StateCaptureOwn(std::uint32_t front_buffer, std::uint64_t k);
// The reference front buffer from guest memory as a capture record.
std::string CaptureReferenceFrame(PPCContext& ctx, std::uint8_t* base, std::uint32_t device,
                                  const std::array<std::uint32_t, 6>& fetch, std::uint64_t k);

// The swap hook's one call on the reference path: the capture around the
// title's own swap `translated`, which runs in any case.
void StateCaptureReferenceSwap(PPCContext& ctx, std::uint8_t* base, PPCFunc* translated);

}  // namespace gpu

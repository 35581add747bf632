#pragma once
// Variation "B1" of the start draws: for the five draws of one run, the vertex
// constant c0.w is replaced by a fixed word before translation and put back
// after it, and the draw request must have carried the replaced word. Any
// divergence ends the process (88): the run is an experiment whose result is
// only meaningful when every step went as declared.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/diagnostics/guest_reads.h"
#include "vantor/ppc_context.h"

namespace gpu {

struct StartScene;

// One step's expected c0.w word and its replacement.
struct StartVariationRow {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};
inline constexpr std::array<StartVariationRow, 5> kStartVariationB1{{
    {0xBF7E0A3D, 0xBF7AD70A},
    {0xBF80051F, 0xBF7CD70B},
    {0xBF7FA3D7, 0xBF7C70A4},
    {0xBF7E70A4, 0xBF7B3D71},
    {0xBF7F0A3D, 0xBF7BD70A},
}};

// What CheckStartRun did for one draw, handed on to CheckStartRestore.
struct StartVariationApply {
  bool applied = false;
  std::uint64_t k = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t observed_a = 0;
  std::uint32_t dirty_before = 0;
  std::uint32_t dirty_applied = 0;
  std::uint32_t b_written = 0;
};

// The producer checkpoint the step reads: the start-site arrival (0 when
// none), the thread's producer call number, and whether a draw took it.
struct StartCheckpoint {
  std::uint64_t arrival = 0;
  std::uint64_t thread_call = 0;
  bool taken = false;
};

// Guest word access of the variation: reads and writes of big-endian words;
// the defaults go through the calling guest thread's checked memory.
struct StartVariationAccess {
  GuestReader read = ReadCheckedGuest;
  bool (*write)(std::uint8_t* base, std::uint32_t address, std::uint32_t word) = nullptr;
};

// The run's progress, process-wide behind its mutex: steps completed, the
// run's guest thread and the producer call expected next, the restore
// records and their own-draw numbers.
struct StartVariationState {
  std::mutex mutex;
  std::uint64_t k = 0;
  bool finished = false;
  std::uint32_t run_thread = 0;
  std::uint64_t next_thread_call = 0;
  std::string records;
  std::vector<std::uint64_t> own_draws;
};
StartVariationState& ProcessStartVariation();

// The variation step before translation. Writes the replacement into c0.w of
// the device when the draw continues a run; stops the process on divergence.
StartVariationApply& CheckStartRun(StartVariationApply& result, PPCContext& ctx, std::uint8_t* base,
                                   std::uint32_t device, bool matched, const StartScene& scene,
                                   std::uint32_t guest_thread);
// With the run state, checkpoint and word access given.
StartVariationApply& CheckStartRunWith(StartVariationState& state, StartVariationApply& result, PPCContext& ctx,
                                       std::uint8_t* base, std::uint32_t device, bool matched,
                                       const StartScene& scene, std::uint32_t guest_thread,
                                       const StartCheckpoint& checkpoint, const StartVariationAccess& access);
// After translation: puts the expected word back and returns the restore
// record, or "null" when the step applied nothing; stops the process when
// the request did not carry the replacement.
std::string CheckStartRestore(PPCContext& ctx, std::uint8_t* base, std::uint32_t device,
                              const StartVariationApply& step, std::uint64_t own_draw, std::uint32_t request_c0w);
std::string CheckStartRestoreWith(StartVariationState& state, PPCContext& ctx, std::uint8_t* base,
                                  std::uint32_t device, const StartVariationApply& step, std::uint64_t own_draw,
                                  std::uint32_t request_c0w, const StartVariationAccess& access);
// Journals "native-d3d-start-variation-rejected" and stops with
// "native-d3d-start-variation-divergence" (88).
[[noreturn]] void RejectStartVariation(PPCContext& ctx, std::string_view reason, std::string_view detail);
[[noreturn]] void RejectStartVariationOf(StartVariationState& state, PPCContext& ctx, std::string_view reason,
                                         std::string_view detail);
// "null" without a variation, else the run's state as a JSON object.
std::string StartVariationJson();
std::string StartVariationJsonOf(StartVariationState& state);

}  // namespace gpu

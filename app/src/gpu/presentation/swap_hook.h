#pragma once
// The title's swap routine under the native renderer. It keeps the title's
// bookkeeping on its device record (counters, display mode, gamma, the flip
// and fence words, the title routines its swap calls) and, instead of writing
// a command packet, stages the front buffer, closes the frame's batch with a
// frame-end event, presents, waits for the previous frame's fence, applies
// pending settings and paces the swap.

#include <cstdint>
#include <functional>
#include <string>

#include "vantor/ppc_context.h"

namespace gpu {

// The title routines and kernel calls the swap reaches, and the start of the
// frame-completion thread (the title's own in the program, fakes in tests).
struct SwapRoutines {
  PPCFunc* translated = nullptr;           // the title's swap, run with the native renderer off
  PPCFunc* prepare = nullptr;              // 0x82146AE0
  PPCFunc* display_default = nullptr;      // 0x82138698
  PPCFunc* display = nullptr;              // 0x82138848
  PPCFunc* callbacks = nullptr;            // 0x821441D8
  PPCFunc* dirty = nullptr;                // the translated body of 0x821280B0
  PPCFunc* set_display_mode = nullptr;     // VdSetDisplayMode
  PPCFunc* display_information = nullptr;  // VdGetCurrentDisplayInformation
  PPCFunc* persist_display = nullptr;      // VdPersistDisplay
  PPCFunc* free_physical = nullptr;        // MmFreePhysicalMemory
  std::function<bool(std::uint32_t device, std::string& report)> start_completion;
  // The swap's pacing and frame meter (PaceSwap and MeterSwap when empty).
  std::function<void(const PPCContext* ctx, std::uint8_t* base, std::uint32_t device)> pace;
};

void SwapHook(PPCContext& ctx, std::uint8_t* base, const SwapRoutines& routines);

// The renderer's counters the swap record carries, as JSON members: draw
// translation's, the GPU resources' and the start draws.
std::string SwapCounters();

// The front-buffer texture's size and physical address, as the swap reads them.
struct FrontBuffer {
  std::uint32_t width = 0, height = 0, physical = 0;
};
FrontBuffer ReadFrontBuffer(std::uint8_t* base, std::uint32_t front);

}  // namespace gpu

// Translated routines of the title's frame loop (stand-in output of the
// recompiler): the main loop, the frame, the time step and the routines its
// Direct3D swap calls. The loop runs QUENMARK_STANDIN_FRAMES frames (120 when
// unset; 0 runs until the window closes) and then lets the title return.
// QUENMARK_STANDIN_SCENE=interpolation gives the title a clock record in fixed
// step mode (1/30 s per step), as its interpolated scenes have.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "motion_scene.h"
#include "pad_scene.h"
#include "ppc_recomp_shared.h"

namespace {

constexpr uint32_t kQuitWord = 0x82C0EACC;
constexpr uint32_t kMapWord = 0x82C0EB38;
constexpr uint32_t kClockWord = 0x82C0F080;
constexpr uint32_t kViewOwnerWord = 0x82709C40;
constexpr uint32_t kDisplayRecordWord = 0x82709C3C;
constexpr uint32_t kDeviceWord = PPC_DATA_BASE + 0xA90;
constexpr uint32_t kFrontHeader = PPC_DATA_BASE + 0xC40;
constexpr uint32_t kFrameCount = PPC_DATA_BASE + 0xD00;
constexpr uint32_t kClockRecord = PPC_DATA_BASE + 0xD40;  // 96 bytes
// Device record offsets.
constexpr uint32_t kPreviousFence = 14924, kSwapCounter = 16544, kFlipCounter = 16552;

uint32_t FramesToRun() {
  const char* text = std::getenv("QUENMARK_STANDIN_FRAMES");
  if (text == nullptr || *text == '\0') return 120;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

void StoreFloat(uint8_t* base, uint32_t address, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  PPC_STORE_U32(address, bits);
}

}  // namespace

// The main loop: map step, logic step, the script's camera step and frame
// until the quit word is set.
PPC_FUNC_IMPL(sub_82684920) {
  const uint64_t return_address = ctx.lr;
  const uint32_t frames = FramesToRun();
  PPC_STORE_U32(kQuitWord, 0);
  PPC_STORE_U32(kFrameCount, 0);
  const char* scene = std::getenv("QUENMARK_STANDIN_SCENE");
  if ((scene != nullptr && std::string_view(scene) == "interpolation") || motion_scene::Active()) {
    for (uint32_t i = 0; i < 96; i += 4) PPC_STORE_U32(kClockRecord + i, 0);
    PPC_STORE_U32(kClockRecord + 72, 1);
    StoreFloat(base, kClockRecord + 76, motion_scene::Active() ? motion_scene::StepSeconds() : 1.0f / 30.0f);
    PPC_STORE_U32(kClockWord, kClockRecord);
  }
  while (PPC_LOAD_U32(kQuitWord) == 0) {
    ctx.r3.u64 = PPC_LOAD_U32(kMapWord);
    ctx.lr = 0x82684950;
    sub_82677D20(ctx, base);
    ctx.lr = 0x82684958;
    sub_826843D8(ctx, base);
    ctx.lr = 0x8268495C;
    sub_82010E40(ctx, base);
    ctx.lr = 0x82684960;
    sub_82684518(ctx, base);
    const uint32_t done = PPC_LOAD_U32(kFrameCount) + 1;
    PPC_STORE_U32(kFrameCount, done);
    if (frames != 0 && done >= frames) PPC_STORE_U32(kQuitWord, 1);
  }
  if (motion_scene::Active()) motion_scene::EndEffects(ctx, base);
  ctx.r3.u64 = 0;
  ctx.lr = return_address;
}

// The logic step moves the motion scene's things; the map step is the
// loading's (ppc_recomp.loading.cpp).
PPC_FUNC_IMPL(__imp__sub_826843D8) {
  (void)ctx;
  if (motion_scene::Active()) motion_scene::Step(base);
}

// The frame: the time step, the scene into the frame texture, then its swap;
// the moving scene's frame runs its view block instead, whose display draws
// and swaps.
PPC_FUNC_IMPL(__imp__sub_82684518) {
  const uint64_t return_address = ctx.lr;
  if (pad_scene::Active()) pad_scene::Frame(base);
  ctx.r3.u64 = PPC_LOAD_U32(kClockWord);
  ctx.lr = 0x82684540;
  sub_826ACFC0(ctx, base);
  if (motion_scene::Active()) {
    motion_scene::NoteTimeStep(base, PPC_LOAD_U32(kClockWord));
    // The moving scene's frame runs its view block, whose display draws the
    // scene and swaps.
    const uint32_t owner = PPC_LOAD_U32(kViewOwnerWord);
    ctx.r3.u64 = owner;
    ctx.r4.u64 = 0;
    ctx.lr = 0x82684548;
    sub_82684050(ctx, base);
    ctx.r3.u64 = owner;
    ctx.lr = 0x8268454C;
    sub_8259E908(ctx, base);
    const uint32_t display = PPC_LOAD_U32(kDisplayRecordWord);
    PPC_STORE_U32(owner + 0x8C8, display);
    ctx.r3.u64 = display;
    ctx.r4.u64 = owner;
    ctx.lr = 0x82684550;
    sub_8265A058(ctx, base);
    ctx.r3.u64 = 0;
    ctx.r4.u64 = owner;
    ctx.lr = 0x82684554;
    sub_826AC2E8(ctx, base);
    ctx.r3.u64 = owner;
    ctx.r4.u64 = 0;
    ctx.lr = 0x82684558;
    sub_8259FF40(ctx, base);
    ctx.lr = return_address;
    return;
  }
  ctx.lr = 0x82684560;
  sub_82010B00(ctx, base);
  ctx.r3.u64 = PPC_LOAD_U32(kDeviceWord);
  ctx.r4.u64 = kFrontHeader;
  ctx.r5.u64 = 0;
  ctx.lr = 0x82684580;
  sub_82138A20(ctx, base);
  ctx.lr = return_address;
}

// The time step: in fixed-step mode the step taken is the fixed one.
PPC_FUNC_IMPL(__imp__sub_826ACFC0) {
  const uint32_t record = ctx.r3.u32;
  if (record == 0) return;
  if (PPC_LOAD_U32(record + 72) != 0) PPC_STORE_U32(record + 64, PPC_LOAD_U32(record + 76));
}

// The title's swap without the native renderer: its command packet goes to the
// emulated graphics processor, which the stand-in does not have. The device's
// counters move as the title's swap moves them: one more swap, and one more
// flip once the previous frame's fence has been waited for (the stand-in's
// frames are complete at once); then this frame's fence becomes the previous.
PPC_FUNC_IMPL(__imp__sub_82138A20) {
  const uint32_t device = ctx.r3.u32;
  PPC_STORE_U32(device + kSwapCounter, PPC_LOAD_U32(device + kSwapCounter) + 1);
  const uint32_t previous = PPC_LOAD_U32(device + kPreviousFence);
  if (previous != 0) PPC_STORE_U32(device + kFlipCounter, PPC_LOAD_U32(device + kFlipCounter) + 1);
  PPC_STORE_U32(device + kPreviousFence, previous + 1);
}

// The routines the swap calls; their packets and bookkeeping do not matter to
// the stand-in's frame.
PPC_FUNC_IMPL(sub_82146AE0) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(sub_82138698) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(sub_82138848) { (void)ctx; (void)base; }
PPC_FUNC_IMPL(sub_821441D8) { (void)ctx; (void)base; }

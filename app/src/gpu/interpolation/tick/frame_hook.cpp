// The hook on the frame call of the title's main loop (its time step, logic,
// view and drawing). With interpolation active the loop runs once per display
// frame; frames without a logic step run only the title's view block.
#include "gpu/host/native_switch.h"
#include "gpu/interpolation/tick/clock_internal.h"
#include "gpu/interpolation/tick/guest_memory.h"
#include "gpu/presentation/motion_recorder.h"
#include "vantor/ppc_context.h"

PPC_EXTERN_FUNC(__imp__sub_82684518);
// The view block's calls: the view hook, the view update, the view-sector
// update and the block's last call.
PPC_EXTERN_FUNC(sub_82684050);
PPC_EXTERN_FUNC(sub_8259E908);
PPC_EXTERN_FUNC(sub_826AC2E8);
PPC_EXTERN_FUNC(sub_8259FF40);

namespace gpu::tick {
namespace {

constexpr std::uint32_t kOwnerAttachedOffset = 0x8C8;
constexpr std::uint32_t kAttachedRecordOffset = 0x30;
constexpr std::uint32_t kRecordOwnerOffset = 0x90;

// The title's own view block without its logic.
void RunViewOnly(PPCContext& ctx, std::uint8_t* base) {
  const std::uint32_t owner = GuestWordOrZero(kViewOwnerWord);
  if (owner == 0 || GuestWordOrZero(kViewBlockerWord) != 0) return;
  ctx.r3.u64 = owner;
  ctx.r4.u64 = 0;
  sub_82684050(ctx, base);
  ctx.r3.u64 = owner;
  ctx.r4.u64 = 0;
  sub_8259E908(ctx, base);
  const std::uint32_t attached = GuestWordOrZero(kAttachedObjectWord);
  WriteGuest32(owner + kOwnerAttachedOffset, attached);
  if (attached != 0) {
    if (const std::uint32_t record = GuestWordOrZero(attached + kAttachedRecordOffset); record != 0) {
      WriteGuest32(record + kRecordOwnerOffset, owner);
    }
    ctx.r3.u64 = attached;
    ctx.r4.u64 = owner;
    sub_8265A058(ctx, base);
  }
  ctx.r3.u64 = GuestWordOrZero(kViewSectorWord);
  ctx.r4.u64 = owner;
  sub_826AC2E8(ctx, base);
  ctx.r3.u64 = owner;
  ctx.r4.u64 = ViewSectorSwitch();
  sub_8259FF40(ctx, base);
}

}  // namespace
}  // namespace gpu::tick

PPC_FUNC_IMPL(sub_82684518) {
  using namespace gpu::tick;
  SetInFrame(true);
  if (InterpolationActive()) {
    Tick(base);
    SetFrameGate(CurrentState()->gate);
    if (CurrentState()->tick) {
      __imp__sub_82684518(ctx, base);
    } else {
      RunViewOnly(ctx, base);
    }
    SetFrameGate(false);
    SetInFrame(false);
    EndClockFrame();
    gpu::MotionFrameEnd(base);
    return;
  }
  const bool native = gpu::NativeOn();
  if (native) gpu::MotionFrameStart(base);
  __imp__sub_82684518(ctx, base);
  if (native) gpu::MotionFrameEnd(base);
  SetInFrame(false);
}

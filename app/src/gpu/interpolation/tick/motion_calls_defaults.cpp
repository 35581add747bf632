// Weak answers for a program without the motion recorder: never enabled, every
// note does nothing, and the display hook only runs the title's display
// routine. The recorder's own definitions replace them.
#include "gpu/interpolation/tick/motion_calls.h"

PPC_EXTERN_FUNC(__imp__sub_8265A058);

namespace gpu {

[[gnu::weak]] bool MotionRecordEnabled() { return false; }
[[gnu::weak]] void MotionFrameStart(std::uint8_t*) {}
[[gnu::weak]] void MotionFrameEnd(std::uint8_t*) {}
[[gnu::weak]] void MotionViewSample(std::uint8_t*, std::uint32_t) {}
[[gnu::weak]] void MotionViewBlockEnd(std::uint8_t*) {}
[[gnu::weak]] void NoteMotionObject(std::uint32_t) {}

}  // namespace gpu

extern "C" [[gnu::weak]] void sub_8265A058(PPCContext& ctx, std::uint8_t* base) { __imp__sub_8265A058(ctx, base); }

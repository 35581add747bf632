// Weak answers for a program without the motion recorder: never enabled, every
// note does nothing, and the display routine is whatever the function table
// binds at its address. The recorder's own definitions replace them.
#include "gpu/interpolation/tick/motion_calls.h"

#include "vantor/function_dispatcher.h"

namespace gpu {

[[gnu::weak]] bool MotionRecordEnabled() { return false; }
[[gnu::weak]] void MotionFrameStart(std::uint8_t*) {}
[[gnu::weak]] void MotionFrameEnd(std::uint8_t*) {}
[[gnu::weak]] void MotionViewSample(std::uint8_t*, std::uint32_t) {}
[[gnu::weak]] void MotionViewBlockEnd(std::uint8_t*) {}
[[gnu::weak]] void NoteMotionObject(std::uint32_t) {}

}  // namespace gpu

extern "C" [[gnu::weak]] void sub_8265A058(PPCContext& ctx, std::uint8_t* base) {
  const auto* dispatcher = vantor::runtime::FunctionDispatcher::Active();
  PPCFunc* bound = dispatcher != nullptr ? dispatcher->GetFunction(0x8265A058) : nullptr;
  if (bound != nullptr && bound != sub_8265A058) bound(ctx, base);
}

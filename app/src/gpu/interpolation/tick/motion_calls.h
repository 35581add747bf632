#pragma once
// The motion recorder's notes at fixed points of the frame, which the clock and
// the view hooks call. The recorder defines them; until it is linked, the weak
// answers beside this header record nothing.

#include <cstdint>

#include "vantor/ppc_context.h"

namespace gpu {

bool MotionRecordEnabled();
void MotionFrameStart(std::uint8_t* base);
void MotionFrameEnd(std::uint8_t* base);
void MotionViewSample(std::uint8_t* base, std::uint32_t r3);
void MotionViewBlockEnd(std::uint8_t* base);
void NoteMotionObject(std::uint32_t object);

}  // namespace gpu

// The title's display routine with the recorder's hook on it.
PPC_EXTERN_FUNC(sub_8265A058);

// The stand-in title's moving scene (QUENMARK_STANDIN_SCENE=interpolation-motion):
// the "interpolation" scene's view with an object, a single matrix and a bone
// that move and turn at every logic step, and a title record asking for a swap
// every N display frames, its steps lasting N/60 s: QUENMARK_STANDIN_STEP_FRAMES
// (1 to 15, 4 when unset) (ppc_recomp.motion.cpp).
#pragma once

#include <cstdint>

#include <vantor/ppc_context.h>

namespace motion_scene {

bool Active();
// The length of the scene's logic step, in seconds.
float StepSeconds();
// The title's set-up: its objects at step 0 and the title record.
void SetUp(uint8_t* base);
// The logic step: checks that the last view block left step k's matrices, then
// moves everything to step k + 1.
void Step(uint8_t* base);
// Inside the view function: reads what the view sees, lists the object for
// drawing and hands the matrix and the model's bones to their routines.
void View(PPCContext& ctx, uint8_t* base);
// Inside the title's bone routine (r3 = the model): reads the bone it poses.
void PoseBones(PPCContext& ctx, uint8_t* base);
// After the frame's time step: logs the step the title takes.
void NoteTimeStep(uint8_t* base, uint32_t clock_record);

}  // namespace motion_scene

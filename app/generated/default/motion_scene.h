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
// The title's set-up: its objects at step 0, the title record, the display
// list and the effects thread.
void SetUp(PPCContext& ctx, uint8_t* base);
// The logic step: checks that the last view block left step k's matrices, then
// moves everything to step k + 1.
void Step(uint8_t* base);
// Inside the view function: reads what the view sees, hands the matrix to its
// routine and the view's two timed records to theirs.
void View(PPCContext& ctx, uint8_t* base);
// Inside the display routine, before the scene is drawn: the camera update,
// the drawn objects listed and the effects update started on its thread.
void BeforeDraw(PPCContext& ctx, uint8_t* base);
// Inside the display routine, after the scene is drawn: the draw list
// submitted, the skinned model posed (its bone copies) and the effects update
// waited for; logs what the view saw.
void AfterDraw(PPCContext& ctx, uint8_t* base);
// Inside the title's bone routine (r3 = the model): reads the bone it poses
// and copies the pose of bones 0, 3 and 6.
void PoseBones(PPCContext& ctx, uint8_t* base);
// The camera update (r3 = the camera record).
void UpdateCamera(PPCContext& ctx, uint8_t* base);
// The two view-time routines (r4, r3 = their records): note what they find.
void NoteViewTime(uint8_t* base, uint32_t record);
// The effects thread's routine and the end of the main loop, which lets it end.
void EffectsThread(PPCContext& ctx, uint8_t* base);
void EndEffects(PPCContext& ctx, uint8_t* base);
// The effects update's own work: it counts its runs.
void UpdateEffects(uint8_t* base);
// After the frame's time step: logs the step the title takes.
void NoteTimeStep(uint8_t* base, uint32_t clock_record);

}  // namespace motion_scene

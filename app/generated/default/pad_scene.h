// The stand-in title's pad scene (QUENMARK_STANDIN_SCENE=pad): every frame the
// title reads player 1's pad through the runtime's input system as it reads it
// on the console (capabilities, state, the queued keystrokes), points its
// corner badge with the left stick, changes the badge's colour on A and asks
// for rumble while B is held. It logs what it saw once a frame
// (ppc_recomp.pad.cpp).
#pragma once

#include <array>
#include <cstdint>

#include <vantor/ppc_context.h>

namespace pad_scene {

bool Active();
// Reads the pad and moves the badge; called once at the start of each frame.
void Frame(uint8_t* base);
// The badge's offset from its home corner in normalised device coordinates.
std::array<float, 2> BadgeOffset();
// The badge's colour (red, green, blue, alpha as float bits).
std::array<uint32_t, 4> BadgeColour();

}  // namespace pad_scene

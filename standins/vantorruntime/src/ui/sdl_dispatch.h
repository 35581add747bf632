// Internal: routing of SDL events to the windows, and the keyboard-and-mouse
// input state fed with the events no listener consumed.
#pragma once

#include <SDL2/SDL.h>

#include "vantor/ui/ui_event.h"

namespace vantor::ui::detail {

void DispatchSdlEvent(const SDL_Event& event);
// After SDL's video start: a native window destroyed from outside reaches the
// event loop (as a raw system event) and its failed requests do not end the
// process.
void WatchWindowDestruction();
// The native window (an X window id) that a raw system event reports
// destroyed, or else the last one a request failed on as not existing; 0 for
// none. The caller acts only on its own live windows.
uint64_t DestroyedNativeWindow(const SDL_Event& event);
VirtualKey VirtualKeyFromSdl(const SDL_Keysym& keysym);

}  // namespace vantor::ui::detail

namespace vantor::input::mnk::detail {

// Events that reached the game (no listener marked them handled).
void FeedKey(ui::VirtualKey key, bool down);
void FeedMouseButton(int32_t button, bool down);
void FeedMouseMotion(float dx, float dy);
// Focus lost or window closed: every key and button counts as released.
void ReleaseAll();

}  // namespace vantor::input::mnk::detail

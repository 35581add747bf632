#pragma once
// The ordered close of the native renderer when the player closes the window:
// the title's render thread parks at its next hook, frame completion ends, the
// guest threads are terminated and joined, the registered resources and the
// device owner are released, what is left is released on the engine, the
// presentation is detached and the engines are released. Each stage writes one
// journal record ("native-close-..."), so a close shows how far it got.

#include <string>

struct PPCContext;

namespace gpu {

// Runs on the UI thread. Answers whether everything was released; when the
// final release fails it ends the process with 88 right after
// "native-close-complete". After the title returned by itself (title_ended)
// no render thread is left to park: the close goes on at once.
bool CloseInOrder(bool title_ended = false);
// On the guest thread that takes the close request: claims the stop, records
// the park, signals the close and never returns to title code.
[[noreturn]] void ParkRenderThread(const PPCContext* ctx);
// Diagnostics on and VANTOR_NATIVE_CLOSE_TEST exactly "fallback"; computed once.
bool CloseTestFallback();
// The engine's texture statistics read on the owner thread, or "null".
std::string EngineCounts();

// The name of a guest thread as it goes into a record: quotes, backslashes and
// characters below 0x20 become "_".
std::string SanitisedThreadName(const std::string& name);

}  // namespace gpu

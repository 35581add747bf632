#pragma once
// The process-wide native-renderer switch: off at start, switched on once by
// the renderer's configuration and never switched off during the process.
// Every hook runs the title's own routine while it is off.

namespace gpu {

// The switch, read with an atomic load from any thread.
bool NativeOn();

namespace host {

bool NativeRendererActive();
// Switches the native renderer on (sequentially consistent exchange); answers
// the previous value.
bool SwitchNativeRendererOn();
// Switches it off again, as at process start. For tests only: the program
// never switches the renderer off.
void ResetNativeRendererSwitch();

}  // namespace host
}  // namespace gpu

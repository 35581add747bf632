/*
 * Holds the switch as one atomic flag that starts off; a second switch-on changes nothing and
 * answers true.
 */
#include "gpu/host/native_switch.h"

#include <atomic>

namespace gpu {
namespace {

std::atomic<bool> native_on{false};

}  // namespace

bool NativeOn() { return native_on.load(); }

namespace host {

bool NativeRendererActive() { return native_on.load(); }
bool SwitchNativeRendererOn() { return native_on.exchange(true); }
void ResetNativeRendererSwitch() { native_on.store(false); }

}  // namespace host
}  // namespace gpu

#pragma once
// The native renderer's graphics-system plug-in, installed in the runtime
// configuration in place of the emulated graphics processor, and the optional
// developer diagnostics the renderer's configuration installs.

#include <memory>

#include "vantor/system/graphics_system.h"

namespace gpu::host {

// The plug-in object. Its set-up (fencing the guest graphics registers and the
// watchdog) belongs to the graphics-system work still to come; for now it only
// holds the runtime's slot.
class GraphicsSystem : public vantor::system::IGraphicsSystem {
 public:
  GraphicsSystem() = default;
};

std::unique_ptr<vantor::system::IGraphicsSystem> CreateGraphicsSystem();

// The crash-dump filter and the heap watch of the renderer diagnostics; each
// acts only when its environment switch is on. Not built yet: does nothing.
void InstallOptionalDiagnostics();

}  // namespace gpu::host

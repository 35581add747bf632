#include "gpu/host/graphics_system.h"

namespace gpu::host {

std::unique_ptr<vantor::system::IGraphicsSystem> CreateGraphicsSystem() { return std::make_unique<GraphicsSystem>(); }

void InstallOptionalDiagnostics() {}

}  // namespace gpu::host

// What the application configures before the runtime is set up. The runtime
// takes over the graphics system when it is set up; when the slot is still
// empty then, it loads the graphics plug-in named by gpu_plugin.
#pragma once

#include <memory>
#include <string>

#include "vantor/system/graphics_system.h"

namespace vantor {

struct RuntimeConfig {
  std::unique_ptr<system::IGraphicsSystem> graphics_system;
  std::string gpu_plugin = "xenos";
};

}  // namespace vantor

// What the application configures before the runtime is set up. The runtime
// takes over the graphics system when it is set up; when the slot is still
// empty then, it loads the graphics plug-in named by gpu_plugin.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vantor/system/graphics_system.h"

namespace vantor {

class Runtime;
namespace audio {
class AudioSystem;
}
namespace runtime {
class FunctionDispatcher;
}
namespace system {
class IInputSystem;
class KernelState;
}  // namespace system

struct RuntimeConfig {
  std::unique_ptr<system::IGraphicsSystem> graphics_system;
  std::string gpu_plugin = "xenos";
  // Makes the audio system on the runtime's function dispatcher; empty: no audio.
  std::function<std::unique_ptr<audio::AudioSystem>(runtime::FunctionDispatcher*)> audio_factory;
  // Makes the input system (the argument is tool_mode); empty: no input.
  std::function<std::unique_ptr<system::IInputSystem>(bool)> input_factory;
  // Runs once the kernel state exists, before any module is loaded.
  std::function<void(Runtime*, system::KernelState*)> kernel_initializer;
  // Carried to the input factory; nothing in the program sets it.
  bool tool_mode = false;
};

}  // namespace vantor

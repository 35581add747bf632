#pragma once
// The backends this build can create, as the engine's backend factory.

#include <cstdint>
#include <memory>

namespace gpu {

class Backend;
class FailureChannel;

// A new backend of the API (0 Direct3D 12, 1 Vulkan) holding the engine's failure channel;
// none for an API this build does not carry.
std::unique_ptr<Backend> CreateNativeBackend(std::uint8_t api, std::shared_ptr<FailureChannel> failures);

}  // namespace gpu

#pragma once
// The interface the embedded Vulkan shaders are built against, read from the
// contract lines of the package's index text, and the check of that interface
// against a device.

#include <volk.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zuzir {
class RenderDevice;
}

namespace gpu::vulkan {

struct ShaderContract {
  struct Binding {
    std::string layout;
    std::uint32_t set = 0;
    std::uint32_t binding = 0;
    std::string kind;
    std::string format;
  };
  struct PushRange {
    std::string layout;
    std::string label;
    std::uint32_t offset = 0;
    std::uint32_t end = 0;  // one past the last byte
  };
  std::string contract;  // the contract's SHA-256, 64 hexadecimal digits
  std::vector<std::string> capabilities;
  std::vector<std::string> extensions;
  std::vector<Binding> bindings;
  std::vector<PushRange> push_ranges;
};

// Reads the "contract", "require", "binding" and "push" lines (other lines are
// ignored). False with "contract-require-line", "contract-binding-line" or
// "contract-push-line" at the first malformed line of that kind, or with
// "contract-absent" when the text lacks a 64-character digest, a required
// capability or a binding.
bool ParseShaderContract(std::string_view text, ShaderContract& contract, std::string& reason);

// What the check reads of a device.
struct ContractDevice {
  VkPhysicalDeviceFeatures features{};
  VkPhysicalDeviceLimits limits{};
  bool descriptor_indexing = false;
  bool buffer_device_address = false;
  bool storage_rgb10a2 = false;  // A2B10G10R10_UNORM_PACK32 storage images with optimal tiling
};
ContractDevice DescribeForContract(const zuzir::RenderDevice& device);

// One tag per unmet requirement, in contract order ("capability:...",
// "extension:...", "binding:<layout>:<set>:<binding>:...", "layout:...:descriptor-sets",
// "push:<layout>:<label>"); empty when the device meets the contract.
std::vector<std::string> CheckShaderContract(const ShaderContract& contract, const ContractDevice& device);

}  // namespace gpu::vulkan

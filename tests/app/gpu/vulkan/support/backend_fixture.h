#pragma once
// The fixture of the Vulkan tests that work on a backend's resources: each case
// ends with a Release that must leave no allocation behind; requests are built
// by the helpers below.

#include <functional>
#include <string>

#include "support/vulkan_test.h"
#include "vma_standin_counts.h"

namespace gpu::vulkan::test {

inline SurfaceDescription Surface(std::uint32_t key, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t kind = 0) {
  SurfaceDescription description;
  description.key = key;
  description.width = width;
  description.height = height;
  description.guest_format = 6;
  description.samples = 1;
  description.kind = kind;
  return description;
}

inline ClearRequest ClearColor(std::uint32_t key, std::array<float, 4> color) {
  ClearRequest request;
  request.color_keys[0] = key;
  request.clear_color = 1;
  request.color = color;
  return request;
}

class VulkanBackendTest : public VulkanTest {
 protected:
  void TearDown() override {
    if (backend_) {
      std::string released;
      EXPECT_TRUE(backend_->Release(released)) << released;
      EXPECT_EQ(vmaStandinLiveAllocations(), 0u);
    }
    VulkanTest::TearDown();
  }
  // Runs one operation, expects its outcome and answers its report.
  nlohmann::json Call(bool expected, const std::function<bool(std::string&)>& operation) {
    std::string report;
    EXPECT_EQ(operation(report), expected) << report;
    return report.empty() ? nlohmann::json() : Parse(report);
  }
};

}  // namespace gpu::vulkan::test

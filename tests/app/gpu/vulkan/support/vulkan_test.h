#pragma once
// The base of every Vulkan test: lavapipe with the validation layer, and no
// validation error may occur during a test.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "device_profile.h"
#include "gpu/d3d12/backend.h"
#include "gpu/host/failure_channel.h"
#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan::test {

class VulkanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ValidationLayerAvailable()) << "the Khronos validation layer is not installed";
    ResetProfile();
    errors_before_ = Profile().validation_errors.load();
  }
  void TearDown() override {
    backend_.reset();
    ResetProfile();
    EXPECT_EQ(Profile().validation_errors.load(), errors_before_) << "validation errors during the test";
  }

  // A new backend with a fresh failure channel, initialized with `mode`.
  Backend& Initialized(const RenderMode& mode = VulkanMode()) {
    failures_ = std::make_shared<FailureChannel>();
    backend_ = std::make_unique<Backend>(failures_);
    std::string report;
    EXPECT_TRUE(backend_->Initialize(report, mode)) << report;
    last_report_ = report;
    return *backend_;
  }
  static RenderMode VulkanMode() {
    RenderMode mode;
    mode.api = 1;
    return mode;
  }
  static nlohmann::json Parse(const std::string& report) {
    nlohmann::json value = nlohmann::json::parse(report, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << report;
    return value;
  }

  std::shared_ptr<FailureChannel> failures_;
  std::unique_ptr<Backend> backend_;
  std::string last_report_;
  std::uint64_t errors_before_ = 0;
};

}  // namespace gpu::vulkan::test

#pragma once
// The base of every Direct3D 12 backend test: the software device with a
// fresh profile; each case must end with no validation error and no live
// Direct3D 12 object.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "d3d12/software.h"
#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/state.h"
#include "gpu/host/failure_channel.h"

namespace gpu::d3d12::test {

class D3D12Test : public ::testing::Test {
 protected:
  void SetUp() override { ::d3d12::software::ResetProfile(); }
  void TearDown() override {
    if (backend_) {
      std::string report;
      EXPECT_TRUE(backend_->Release(report)) << report;
      backend_.reset();
    }
    EXPECT_EQ(::d3d12::software::Errors(), std::vector<std::string>{}) << "validation errors during the test";
    EXPECT_EQ(::d3d12::software::LiveObjectKinds(), std::vector<std::string>{}) << "live objects after the test";
    ::d3d12::software::ResetProfile();
  }

  // A new backend with a fresh failure channel; initialized with `mode` unless told otherwise.
  Backend& Initialized(const RenderMode& mode = RenderMode{}) {
    Created();
    EXPECT_TRUE(backend_->Initialize(last_report_, mode)) << last_report_;
    return *backend_;
  }
  Backend& Created() {
    failures_ = std::make_shared<FailureChannel>();
    backend_ = std::make_unique<Backend>(failures_);
    return *backend_;
  }
  State& S() { return backend_->state(); }
  static nlohmann::json Parse(const std::string& report) {
    nlohmann::json value = nlohmann::json::parse(report, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << report;
    return value;
  }

  std::shared_ptr<FailureChannel> failures_;
  std::unique_ptr<Backend> backend_;
  std::string last_report_;
};

}  // namespace gpu::d3d12::test

// Without Direct3D 12 the backend refuses at the interface and releases cleanly.

#include <gtest/gtest.h>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/host/failure_channel.h"

namespace gpu::d3d12 {
namespace {

TEST(D3D12Absent, InitializeRefusesTheInterfaceAndReleaseAnswersTrue) {
  Backend backend(std::make_shared<FailureChannel>());
  std::string report;
  EXPECT_FALSE(backend.Initialize(report, RenderMode{}));
  EXPECT_EQ(report, R"({"operation":"Zuzir-interface","hresult":2147500037,"hresult_failed":true,)"
                    R"("readiness_criteria_met":false})");
  EXPECT_EQ(backend.DeviceName(), "");
  EXPECT_TRUE(backend.Release(report)) << report;
}

}  // namespace
}  // namespace gpu::d3d12

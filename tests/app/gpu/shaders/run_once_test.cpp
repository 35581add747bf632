// The embedded packages are read once per backend; a failed read is final.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gpu/shaders/shader_cache.h"
#include "gpu/shaders/shader_package.h"

namespace gpu {
namespace {

TEST(EmbeddedShaderPackageRunOnce, FailedReadKeepsItsReasonAndIsNotRepeated) {
  std::vector<std::thread> threads;
  std::vector<std::string> reasons(8);
  // Starting from the non-null pointer value 1 means a slot no thread wrote cannot pass for the
  // null of a failed read.
  std::vector<const ShaderPackage*> results(8, reinterpret_cast<const ShaderPackage*>(1));
  for (int i = 0; i < 8; ++i) {
    // Both vectors are sized before the threads start and each thread writes its own index, copied
    // into the lambda, so no lock is needed.
    threads.emplace_back([&, i] { results[i] = EmbeddedShaderPackage(kShaderBackendD3d12, reasons[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(results[i], nullptr);
    EXPECT_EQ(reasons[i], "embedded-container-version");
  }
  // The marker text shows that a repeated call still fills in the stored reason.
  std::string again = "before";
  EXPECT_EQ(EmbeddedShaderPackage(kShaderBackendD3d12, again), nullptr);
  EXPECT_EQ(again, "embedded-container-version");
  // Eight threaded calls and the later one make nine calls, yet one read is counted.
  EXPECT_EQ(EmbeddedShaderPackageReads(kShaderBackendD3d12), 1u);

  // The other backend is unaffected by the damaged one.
  std::string vulkan;
  EXPECT_EQ(EmbeddedShaderPackage(kShaderBackendVulkan, vulkan), nullptr);
  EXPECT_EQ(vulkan, "embedded-format-absent");
  EXPECT_EQ(EmbeddedShaderPackage(kShaderBackendVulkan, vulkan), nullptr);
  EXPECT_EQ(EmbeddedShaderPackageReads(kShaderBackendVulkan), 1u);
}

TEST(EmbeddedShaderPackageRunOnce, ShaderCacheLoadsOnceFromTheRunningBackend) {
  SetShaderCacheServices(ShaderCacheServices{{}, [](const std::string&) {}, {}, {}, {}});
  // This first load settles the process-wide cache, so the D3D12 load further down must leave the
  // Vulkan backend and its reason in place.
  LoadShaderCache(kShaderBackendVulkan);
  ShaderCache& cache = GlobalShaderCache();
  EXPECT_FALSE(cache.loaded);
  EXPECT_EQ(cache.backend_kind, kShaderBackendVulkan);
  EXPECT_EQ(cache.failure_reason, "embedded-format-absent");
  // Later loads do nothing: the outcome of the first is final.
  LoadShaderCache(kShaderBackendD3d12);
  EXPECT_EQ(cache.backend_kind, kShaderBackendVulkan);
  EXPECT_EQ(cache.failure_reason, "embedded-format-absent");
  SetShaderCacheServices({});
}

}  // namespace
}  // namespace gpu

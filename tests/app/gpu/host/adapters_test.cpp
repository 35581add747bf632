#include "gpu/host/adapters.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "vantor/cvar.h"

// The software Vulkan driver keeps a few allocations past its unloading; keep
// it mapped so the leak checker can name it, and leave its allocations alone.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libvulkan.so\n";
}

namespace {

TEST(AdapterListTest, VulkanListsTheLoadersDevicesOnceAndDirect3DIsEmptyHere) {
  dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
  const auto& vulkan = ListGraphicsAdapters(true);
  ASSERT_FALSE(vulkan.empty());
  EXPECT_TRUE(std::any_of(vulkan.begin(), vulkan.end(),
                          [](const std::string& name) { return name.find("llvmpipe") != std::string::npos; }));
  for (std::size_t i = 0; i < vulkan.size(); ++i) {
    EXPECT_EQ(std::count(vulkan.begin(), vulkan.end(), vulkan[i]), 1);
  }
  EXPECT_EQ(&ListGraphicsAdapters(true), &vulkan);  // built once
  EXPECT_TRUE(ListGraphicsAdapters(false).empty());
  EXPECT_TRUE(gpu::host::EnumerateVulkanAdapters("libquenmark-no-such-loader.so").empty());
}

TEST(HybridGraphicsExportTest, BothExportsAreVisibleWithTheValueOne) {
  void* self = dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  for (const char* name : {"NvOptimusEnablement", "AmdPowerXpressRequestHighPerformance"}) {
    const auto* value = static_cast<const std::uint32_t*>(dlsym(self, name));
    ASSERT_NE(value, nullptr) << name;
    EXPECT_EQ(*value, 1u) << name;
  }
  dlclose(self);
}

}  // namespace

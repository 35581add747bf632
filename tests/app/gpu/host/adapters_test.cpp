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

// The emulated processor's adapter is an index into the DXGI factory's list,
// which this platform does not have: choosing a card by a name that is on the
// Vulkan list must not move d3d12_adapter (the Vulkan order says nothing about
// DXGI's), and the post-setup step then has nothing to put back.
TEST(AdapterChoiceTest, ACardOnlyTheVulkanListNamesLeavesTheEmulatedAdapterAlone) {
  dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
  const auto& vulkan = ListGraphicsAdapters(true);
  ASSERT_FALSE(vulkan.empty());
  // The runtime's own setting, at a value of its own before the choice.
  ASSERT_TRUE(vantor::cvar::SetFlagByName("d3d12_adapter", "3"));
  for (const std::string& name : {vulkan.front(), std::string("No Such Card \xC3\xA9")}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(vantor::cvar::SetFlagByName("graphics_device", name));
    EXPECT_EQ(vantor::cvar::GetFlagByName("graphics_device"), name) << "stored exactly";
    SelectXenosAdapter();
    EXPECT_EQ(vantor::cvar::GetFlagByName("d3d12_adapter"), "3");
    ASSERT_TRUE(vantor::cvar::SetFlagByName("d3d12_adapter", "5"));
    RestoreXenosAdapter();
    EXPECT_EQ(vantor::cvar::GetFlagByName("d3d12_adapter"), "5") << "nothing was saved to put back";
    ASSERT_TRUE(vantor::cvar::SetFlagByName("d3d12_adapter", "3"));
  }
  ASSERT_TRUE(vantor::cvar::SetFlagByName("graphics_device", ""));
  ASSERT_TRUE(vantor::cvar::SetFlagByName("d3d12_adapter", "-1"));
  EXPECT_EQ(vantor::cvar::GetFlagInfo("graphics_device")->lifecycle, vantor::cvar::Lifecycle::kRequiresRestart);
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

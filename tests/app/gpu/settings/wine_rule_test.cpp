// Under Wine the native renderer runs on Vulkan whatever native_backend asks:
// this test program carries the Wine version export a process sees under
// Wine, so the renderer host's Wine check finds it.
#include <gtest/gtest.h>

#include <string>

#include "gpu/host/renderer_selection.h"
#include "gpu/settings/graphics_settings.h"
#include "gpu/settings/live_settings.h"

extern "C" __attribute__((visibility("default"))) const char* wine_get_version() { return "9.0"; }

namespace gpu {
namespace {

TEST(WineRule, TheBackendIsVulkanEvenWhenDirect3D12IsAsked) {
  ASSERT_NE(host::WineVersion(), nullptr);
  EXPECT_EQ(std::string(host::WineVersion()), "9.0");
  RegisterPluginOptions();
  for (const char* asked : {"d3d12", "vulkan"}) {
    SCOPED_TRACE(asked);
    vantor::cvar::ResetFlagsToDefaults();
    ASSERT_TRUE(vantor::cvar::SetFlagByName("native_backend", asked, vantor::cvar::Source::kConfig));
    DescribeSettings();
    EXPECT_EQ(AppliedSettings().backend, "vulkan");
  }
  vantor::cvar::ResetFlagsToDefaults();
}

}  // namespace
}  // namespace gpu

// The main of the Vulkan test programs: the device test profile is installed
// before any test (or death-test child) touches Vulkan.
#include <gtest/gtest.h>

#include "device_profile.h"

int main(int argc, char** argv) {
  gpu::vulkan::test::Install();
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}

#include "platform/window.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quenmark::platform {
namespace {

TEST(PlatformWindow, FunctionKeyIndices) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0x75}, {1, 0x76}, {2, 0x77}, {3, 0x78}, {4, 0x79}, {100, 0x79}, {UINT32_MAX, 0x79}};
  for (const auto& [index, key] : cases) {
    EXPECT_EQ(FunctionKeyForIndex(index), key) << index;
  }
  // Without a window system nothing is held down.
  EXPECT_FALSE(IsFunctionKeyDown(1));
}

TEST(PlatformWindow, EmptyAndStaleRecordsReportNothing) {
  const NativeWindow empty = MakeNativeWindow(0);
  EXPECT_EQ(empty.valid, 0u);
  EXPECT_EQ(empty.module, nullptr);
  EXPECT_EQ(empty.window, 0u);
  EXPECT_EQ(empty.window_again, 0u);

  std::uint32_t width = 5;
  std::uint32_t height = 6;
  EXPECT_FALSE(WindowClientSize(empty, width, height));
  EXPECT_FALSE(RequestWindowClose(empty));
  EXPECT_EQ(DescribeWindow(empty),
            "\"client\":[0,0],\"visible\":false,\"dpi\":0,\"dpi_awareness\":-1,\"monitor\":[0,0,0,0],\"refresh_hz\":0");

  // A handle that names no window (none was ever made here) is a record of a
  // window that no longer exists.
  const NativeWindow stale = MakeNativeWindow(42);
  EXPECT_EQ(stale.valid, 1u);
  EXPECT_NE(stale.module, nullptr);
  EXPECT_EQ(stale.window, 42u);
  EXPECT_EQ(stale.window_again, 42u);
  EXPECT_FALSE(WindowClientSize(stale, width, height));
  EXPECT_EQ(width, 5u);
  EXPECT_EQ(height, 6u);
}

}  // namespace
}  // namespace quenmark::platform

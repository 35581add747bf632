// The Display tab when the program runs under Wine: this test program exports
// Wine's version query, as a process under Wine sees it, and the graphics-API
// row then offers Vulkan alone.
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "menu/settings/settings.h"

extern "C" __attribute__((visibility("default"))) const char* wine_get_version() { return "9.0"; }

namespace quenmark::menu {
namespace {

TEST(UnderWine, TheGraphicsApiRowOffersOnlyVulkan) {
  SetLanguageCode("en");
  Settings settings;
  settings.config.native_backend = "d3d12";
  int seen = 0;
  for (const PanelRow& row : settings.Rows(1)) {
    if (row.key != "native_backend") continue;
    ++seen;
    EXPECT_EQ(row.choices, std::vector<std::string>{"Vulkan"});
    EXPECT_EQ(row.value, "Vulkan");
    EXPECT_EQ(row.index, 0);
  }
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace quenmark::menu

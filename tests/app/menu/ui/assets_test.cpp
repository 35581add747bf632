#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "menu/ui/asset_files.h"
#include "menu/ui/embedded_assets.h"

namespace quenmark::menu {
namespace {

TEST(AssetsTest, TableHoldsEighteenRowsOfTheirSizes) {
  const std::vector<std::pair<std::string, size_t>> sized = {
      {"theme.rcss", 255},     {"fps.rml", 841},       {"setup.rml", 1606},  {"setup.rcss", 2851},
      {"dialog.rml", 246},     {"dialog.rcss", 1361},  {"panel.rml", 410},   {"panel.rcss", 5701},
      {"controls.rml", 568},   {"controls.rcss", 8841}, {"overlay.rml", 451}, {"overlay.rcss", 1523},
      {"status.rml", 415},     {"status.rcss", 1927}};
  ASSERT_EQ(kEmbeddedAssetCount, 18u);
  EXPECT_STREQ(kEmbeddedAssets[0].name, "fonts/RobotoCondensed-Regular.ttf");
  EXPECT_STREQ(kEmbeddedAssets[3].name, "fonts/Roboto-Regular.ttf");
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_GT(kEmbeddedAssets[i].size, 4u);
    EXPECT_EQ(kEmbeddedAssets[i].data[0], 0x00) << "a TrueType font starts with version 0x00010000";
    EXPECT_EQ(kEmbeddedAssets[i].data[1], 0x01);
  }
  for (size_t i = 0; i < sized.size(); ++i) {
    EXPECT_EQ(kEmbeddedAssets[i + 4].name, sized[i].first);
    EXPECT_EQ(kEmbeddedAssets[i + 4].size, sized[i].second) << sized[i].first;
  }
}

TEST(AssetsTest, NamesAreFoundAfterLeadingSeparatorsOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"theme.rcss", true},  {"/theme.rcss", true},  {"\\theme.rcss", true}, {"/\\//\\theme.rcss", true},
      {"Theme.rcss", false}, {"./theme.rcss", false}, {"fonts\\Roboto-Regular.ttf", false},
      {"", false},           {"///", false},          {"theme.rcss ", false}};
  for (const auto& [name, found] : cases) EXPECT_EQ(!FindAsset(name).empty(), found) << name;
}

TEST(AssetsTest, FileInterfaceReusesSlotsReadsAndSeeks) {
  AssetFiles files;
  const Rml::FileHandle first = files.Open("theme.rcss");
  const Rml::FileHandle second = files.Open("dialog.rml");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(files.Open("missing.rml"), 0u);
  files.Close(first);
  files.Close(0);
  files.Close(99);
  EXPECT_EQ(files.Open("panel.rml"), 1u);

  const Rml::FileHandle theme = files.Open("theme.rcss");
  std::vector<char> buffer(1000);
  EXPECT_EQ(files.Read(buffer.data(), buffer.size(), theme), 255u);
  EXPECT_EQ(files.Read(buffer.data(), buffer.size(), theme), 0u);
  EXPECT_EQ(files.Length(theme), 255u);
  EXPECT_TRUE(files.Seek(theme, 0, SEEK_END));
  EXPECT_EQ(files.Tell(theme), 255u);
  EXPECT_FALSE(files.Seek(theme, 1, SEEK_END));
  EXPECT_EQ(files.Tell(theme), 255u);
  EXPECT_TRUE(files.Seek(theme, 10, SEEK_SET));
  EXPECT_FALSE(files.Seek(theme, -11, SEEK_CUR));
  EXPECT_EQ(files.Tell(theme), 10u);
  EXPECT_EQ(files.Read(buffer.data(), 1, 0), 0u);
  EXPECT_FALSE(files.Seek(42, 0, SEEK_SET));
}

}  // namespace
}  // namespace quenmark::menu

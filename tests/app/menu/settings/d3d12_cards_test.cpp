// The settings screen's graphics-card row on the Direct3D 12 API, against the
// software device's DXGI factory: the automatic choice, then the hardware
// cards that run Direct3D 12, each name once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "d3d12/software.h"
#include "menu/settings/settings.h"

namespace quenmark::menu {
namespace {

namespace fs = std::filesystem;

d3d12::software::AdapterProfile Card(const char16_t* name, UINT flags) {
  d3d12::software::AdapterProfile card;
  card.description = name;
  card.flags = flags;
  return card;
}

TEST(Direct3D12Cards, TheCardRowOffersTheFactorysHardwareCardsOnce) {
  // Set before the list is first built: it is built once per process.
  d3d12::software::TestProfile().adapters = {d3d12::software::AdapterProfile{}, Card(u"Card One", 0),
                                             Card(u"Card Far", DXGI_ADAPTER_FLAG_REMOTE), Card(u"Card Two", 0),
                                             Card(u"Card One", 0)};
  const fs::path folder = fs::temp_directory_path() / ("quenmark-cards-" + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  std::ofstream(folder / "quenmark.toml") << "native_backend = \"d3d12\"\n";
  Settings settings;
  settings.Initialize(folder, false, {});
  const std::vector<PanelRow> rows = settings.Rows(1);
  const PanelRow* cards = nullptr;
  for (const PanelRow& row : rows) {
    if (row.key == "graphics_device") cards = &row;
  }
  ASSERT_NE(cards, nullptr);
  ASSERT_EQ(cards->choices.size(), 3u);
  EXPECT_EQ(cards->choices[1], "Card One");
  EXPECT_EQ(cards->choices[2], "Card Two");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace quenmark::menu

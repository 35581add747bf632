// Opening a folder through a fake "xdg-open": a folder is handed over as it
// is, as one argument; a file or a missing path never.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "fake_opener.h"
#include "menu/settings/open_folder.h"

namespace quenmark::menu {
namespace {

namespace fs = std::filesystem;

TEST(OpenFolder, HandsOnlyAnExistingFolderToTheOpener) {
  const fs::path root = fs::temp_directory_path() / ("quenmark-open-" + std::to_string(std::random_device{}()));
  const fs::path folder = root / "a folder; $(touch x)";
  fs::create_directories(folder);
  std::ofstream(root / "file.txt") << "text";
  {
    testing::FakeOpener opener(root);
    OpenFolder(root / "file.txt");
    OpenFolder(root / "missing");
    OpenFolder({});
    OpenFolder(folder);
    // The refused calls came first; had one started the opener it would show here.
    EXPECT_EQ(opener.WaitForCalls(1), folder.string() + "|1\n");
  }
  EXPECT_FALSE(fs::exists(root / "x"));
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace quenmark::menu

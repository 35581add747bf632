// Opening a folder through a fake "xdg-open" on PATH that records its
// arguments: a folder is handed over as it is, a file or a missing path never.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "menu/settings/open_folder.h"

namespace quenmark::menu {
namespace {

namespace fs = std::filesystem;

TEST(OpenFolder, HandsOnlyAnExistingFolderToTheOpener) {
  const fs::path root = fs::temp_directory_path() / ("quenmark-open-" + std::to_string(std::random_device{}()));
  const fs::path bin = root / "bin";
  const fs::path record = root / "opened.txt";
  const fs::path folder = root / "a folder; $(touch x)";
  fs::create_directories(bin);
  fs::create_directories(folder);
  std::ofstream(root / "file.txt") << "text";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$#\" >> '" << record.string() << "'\n";
  ::chmod((bin / "xdg-open").c_str(), 0755);
  const std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);

  OpenFolder(root / "file.txt");
  OpenFolder(root / "missing");
  OpenFolder({});
  OpenFolder(folder);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The refused calls came first; had one started the opener it would show here.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::setenv("PATH", saved_path.c_str(), 1);
  std::ifstream input(record);
  const std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, folder.string() + "|1\n");
  EXPECT_FALSE(fs::exists(root / "x"));
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace quenmark::menu

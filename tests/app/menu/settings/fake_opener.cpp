/*
 * Puts a script named xdg-open in front of PATH for the object's lifetime and reads back the lines
 * it recorded, so a test can see which launches really happened.
 */
#include "fake_opener.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

namespace quenmark::menu::testing {
namespace {

std::string Read(const std::filesystem::path& path) {
  std::ifstream input(path);
  return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

}  // namespace

FakeOpener::FakeOpener(const std::filesystem::path& folder) : record_(folder / "opened.txt") {
  const std::filesystem::path bin = folder / "bin";
  std::filesystem::create_directories(bin);
  // The script appends, so successive calls add lines. A folder name with a space that arrives as
  // one argument ends in "|1"; split in two it would end in "|2".
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$#\" >> '" << record_.string() << "'\n";
  ::chmod((bin / "xdg-open").c_str(), 0755);
  saved_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
}

FakeOpener::~FakeOpener() { ::setenv("PATH", saved_path_.c_str(), 1); }

std::string FakeOpener::WaitForCalls(size_t lines, std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = Read(record_);
    // Newlines are counted because the script ends each record with one, so a record without its
    // end is not yet a call.
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return Read(record_);
}

}  // namespace quenmark::menu::testing

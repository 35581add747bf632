// Files the DLC tests lay out: raw files, STFS packages built by the fixture
// builder, and a scratch folder removed at the end of each test.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "fixtures.h"

namespace quenmark::dlc::testing {

inline void WriteBytes(const std::filesystem::path& path, const fixtures::Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  WriteBytes(path, fixtures::Bytes(text.begin(), text.end()));
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A package the content manager installs: one folder with one file.
inline fixtures::Bytes Package(std::u16string display_name = u"Fixture Pack", std::string content = "fixture package") {
  fixtures::StfsOptions options;
  options.display_name = std::move(display_name);
  options.entries = {{"content", -1, true, {}}, {"pack.txt", 0, false, fixtures::Bytes(content.begin(), content.end())}};
  return fixtures::BuildStfsPackage(options);
}

// A file with a package's magic that no reader accepts.
inline fixtures::Bytes DamagedPackage() {
  fixtures::Bytes bytes(4096, 0x11);
  std::copy_n("CON ", 4, bytes.begin());
  return bytes;
}

struct ScratchFolder {
  ScratchFolder()
      : path(std::filesystem::temp_directory_path() / ("quenmark-dlc-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(path);
  }
  ~ScratchFolder() {
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::filesystem::path path;
};

}  // namespace quenmark::dlc::testing

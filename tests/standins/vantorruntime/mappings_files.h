// What a controller-mappings setting may name, for the tests of each reader of it
// (the runtime's SDL driver, the menus' device monitor): a regular file, a link to one,
// a FIFO, a link to an endless device, a folder, nothing, a file past 4 MiB. Each case
// holds a mapping of a GUID no earlier case in the process used, so a mapping an earlier
// case added cannot answer for a later one.
#pragma once

#include <SDL2/SDL.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vantor::test {

class MappingsFiles {
 public:
  struct Case {
    const char* name;
    bool added;  // whether a reader takes the mapping
  };

  MappingsFiles() { std::filesystem::create_directories(folder_); }
  ~MappingsFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  MappingsFiles(const MappingsFiles&) = delete;
  MappingsFiles& operator=(const MappingsFiles&) = delete;

  static const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"a regular file", true}, {"a link to a regular file", true}, {"a FIFO", false}, {"a link to /dev/zero", false},
        {"a folder", false},      {"a missing file", false},          {"a file past 4 MiB", false},
    };
    return cases;
  }

  // The path the setting names.
  const std::filesystem::path& file() const { return file_; }

  // Puts case `index` at file() and answers the GUID of the mapping it holds; empty when
  // it could not be put in place.
  std::string Arrange(std::size_t index) {
    std::error_code ignored;
    std::filesystem::remove_all(file_, ignored);
    std::filesystem::remove_all(folder_ / "real.txt", ignored);
    static int next = 0;
    char guid[33];
    std::snprintf(guid, sizeof guid, "030000000000000000000000%08x", 0x51a0 + next++);
    const std::string line =
        std::string(guid) + ",Mapped Pad,a:b0,b:b1,platform:" + std::string(SDL_GetPlatform()) + ",\n";
    switch (index) {
      case 0: std::ofstream(file_) << line; break;
      case 1:
        std::ofstream(folder_ / "real.txt") << line;
        std::filesystem::create_symlink(folder_ / "real.txt", file_);
        break;
      case 2:
        if (::mkfifo(file_.c_str(), 0600) != 0) return {};
        break;
      case 3: std::filesystem::create_symlink("/dev/zero", file_); break;
      case 4: std::filesystem::create_directories(file_); break;
      case 5: break;
      default: {
        std::ofstream out(file_);
        out << line;
        for (int i = 0; i < 64 * 1024; ++i) out << std::string(63, '#') << '\n';
      }
    }
    return guid;
  }

  // Whether SDL holds a mapping for the GUID.
  static bool Mapped(const std::string& guid) {
    char* mapping = SDL_GameControllerMappingForGUID(SDL_JoystickGetGUIDFromString(guid.c_str()));
    SDL_free(mapping);
    return mapping != nullptr;
  }

 private:
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("mappings-files-" + std::to_string(std::random_device{}()));
  std::filesystem::path file_ = folder_ / "mappings.txt";
};

}  // namespace vantor::test

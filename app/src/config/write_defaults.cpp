// Build step: writes the shipped defaults file, the settings record at its
// defaults saved the way the program saves it, so the file beside the
// executable and the program's own defaults can never disagree.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "config/config_file.h"
#include "config/game_config.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <defaults file>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path target(argv[1]);
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  // A save keeps the keys of an existing file; the defaults start from none.
  std::filesystem::remove(target, error);
  if (!SaveGameConfig(target, GameConfig{})) {
    std::fprintf(stderr, "could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

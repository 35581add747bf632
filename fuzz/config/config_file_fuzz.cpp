// Random documents as quenmark.toml: the reader must never crash, and whatever
// it accepts must survive a save over the same document and load again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config_file.h"

namespace {

const std::filesystem::path& ScratchFile() {
  static const std::filesystem::path file = [] {
    // TMPDIR decides where, so a run can be given a memory-backed folder
    // of its own: every accepted input is saved.
    std::filesystem::path base = std::filesystem::temp_directory_path();
    std::filesystem::path folder = base / ("quenmark-config-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder / "quenmark.toml";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& file = ScratchFile();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  GameConfig config;
  std::vector<std::string> refused;
  if (!LoadGameConfig(file, config, &refused)) return 0;
  if (!SaveGameConfig(file, config)) return 0;  // for example controls of a newer version
  GameConfig again;
  if (!LoadGameConfig(file, again)) std::abort();  // the writer produced a file its reader refuses
  return 0;
}

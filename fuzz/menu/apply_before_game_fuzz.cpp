// Arbitrary bytes as the configuration file the settings panel pushes into the
// runtime's settings registry before the game starts: every key the document
// names counts as edited in this run. The push either applies what the
// registry accepts or refuses; it never throws.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "menu/settings/settings.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path folder = [] {
    const fs::path path = fs::temp_directory_path() / ("quenmark-apply-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const fs::path file = folder / "quenmark.toml";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(document.data(), static_cast<std::streamsize>(size));

  quenmark::menu::Settings settings;
  settings.Initialize(folder, size % 2 == 0, file);
  try {
    const toml::table table = toml::parse(document);
    for (const auto& [key, node] : table) settings.edited_keys.insert(std::string(key.str()));
  } catch (const toml::parse_error&) {
    settings.edited_keys.insert("frame_rate");
  }
  (void)settings.ApplyBeforeGame();
  return 0;
}

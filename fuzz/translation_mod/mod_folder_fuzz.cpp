// Arbitrary bytes as a whole mod folder: "mod.toml" and the texts file
// "textos.json" (the input split at its first NUL byte), loaded as the
// start-up loads the configured mod. The mod loads or is refused with a
// reason; a refused mod leaves the loaded one as it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <vantor/cvar.h>

#include "mods/translation_mod/mod_loader.h"
#include "mods/translation_mod/translation.h"

namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

const fs::path& ModsFolder() {
  static const fs::path folder = [] {
    const fs::path mods = fs::temp_directory_path() / ("quenmark-mod-folder-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(mods / "fuzzed_mod");
    (void)vantor::cvar::SetFlagByName("translation_mod", "fuzzed_mod");
    return mods;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const fs::path folder = ModsFolder() / "fuzzed_mod";
  WriteFile(folder / "mod.toml", input.substr(0, split));
  WriteFile(folder / "textos.json", split == std::string_view::npos ? std::string_view() : input.substr(split + 1));

  quenmark::translation::ModInfo mod;
  mod.id = "before";
  std::string error;
  if (!quenmark::translation::LoadMod(folder, mod, error)) {
    if (error.empty() || mod.id != "before") std::abort();
  } else if (mod.id != "fuzzed_mod") {
    std::abort();
  }
  quenmark::translation::ModInfo configured;
  configured.id = "before";
  if (!quenmark::translation::LoadConfiguredMod(ModsFolder(), configured) && configured.id != "before" &&
      configured.id != "fuzzed_mod") {
    std::abort();
  }
  return 0;
}

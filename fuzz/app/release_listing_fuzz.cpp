// Random bytes as a release listing and as "menu-updates.json": the listing
// reader either answers or throws the JSON library's error, and a checker
// constructed over the bytes as its state file never crashes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/release_checker.h"
#include "app/release_listing.h"

namespace {

constexpr const char* kBase = "https://example.test/owner/repo/releases/";

const std::filesystem::path& StateFile() {
  static const std::filesystem::path file = [] {
    // TMPDIR decides where, so a run can be given a memory-backed folder
    // of its own: every accepted input is saved.
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    const std::filesystem::path folder = base / ("quenmark-release-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder / "menu-updates.json";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    if (const auto release = launcher_updates::ParseRelease(bytes, kBase)) {
      if (release->installer_sha256.empty() != (release->installer_size == 0)) __builtin_trap();
    }
  } catch (const nlohmann::json::exception&) {
  }
  std::ofstream(StateFile(), std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
  // A clock far in the past keeps the checker from starting a request for
  // almost every input, so the run measures the reader and not thread starts.
  launcher_updates::Clocks clocks{[] { return std::numeric_limits<std::int64_t>::min() / 2; }, [] { return 0; }};
  const launcher_updates::Checker checker("1.0.0", StateFile(), {}, kBase, clocks);
  return 0;
}

// The game copy's expected files: relative name, size and XXH3-128 digest,
// sorted by name. The table itself is written by the build from the game
// folder it ships with.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quenmark::game_files {

struct ManifestEntry {
  std::string_view name;    // relative to the game root, "/" between folders
  uint64_t size = 0;
  std::string_view digest;  // 32 lower-case hexadecimal digits
};
using ManifestView = std::span<const ManifestEntry>;

// The built-in manifest.
ManifestView Manifest();

}  // namespace quenmark::game_files

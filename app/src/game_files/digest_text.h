// The text form of a game file's XXH3-128 digest: 32 lower-case hexadecimal
// digits, the high 64 bits first. Header-only: the manifest writer, which the
// game-files library's own build depends on, uses it too.
#pragma once

#include <xxhash.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace quenmark::game_files {

inline std::string DigestText(XXH128_hash_t hash) {
  char text[33];
  std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, static_cast<uint64_t>(hash.high64),
                static_cast<uint64_t>(hash.low64));
  return text;
}

}  // namespace quenmark::game_files

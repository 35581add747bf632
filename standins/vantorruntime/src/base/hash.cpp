/*
 * Hashes bytes with 128-bit XXH3 and returns 32 lowercase hex digits, high half first, with
 * leading zeros kept.
 */
#include "vantor/hash.h"

#include <xxhash.h>

#include <cstdio>

namespace vantor {

std::string hash_bytes(const void* data, size_t size) {
  const XXH128_hash_t hash = XXH3_128bits(data, size);
  char text[33];
  std::snprintf(text, sizeof(text), "%016llx%016llx", static_cast<unsigned long long>(hash.high64),
                static_cast<unsigned long long>(hash.low64));
  return std::string(text, 32);
}

}  // namespace vantor

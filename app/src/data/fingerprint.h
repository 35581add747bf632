#pragma once
// The content fingerprint of a file: XXH3-128 (seed 0, default secret) of its bytes, as the
// 32 lower-case hexadecimal digits of the canonical form (high 64 bits first, big-endian).

#include <filesystem>
#include <string>

namespace quenmark::data {

// Guards the path and fingerprints the regular file there in 64 KiB blocks. Throws
// "Cannot fingerprint migration file: " (not a regular file), "Cannot read migration file: ",
// "Cannot create migration fingerprint state" or "Read failure fingerprinting migration file: ".
std::string FingerprintFile(const std::filesystem::path& path);

}  // namespace quenmark::data

// Content digests: equal bytes give equal texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor {

// XXH3-128 of the bytes as 32 lower-case hexadecimal digits.
std::string hash_bytes(const void* data, size_t size);
inline std::string hash_bytes(std::string_view bytes) { return hash_bytes(bytes.data(), bytes.size()); }

}  // namespace vantor

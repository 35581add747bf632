#pragma once
// Builds small shader packages for the reader and cache tests.

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/shaders/shader_package.h"
#include "package_writer.h"
#include "smolv.h"

namespace gpu::testing {

using quenmark::shaderpack::Bytes;
using quenmark::shaderpack::PackageFile;

// A small module SMOL-V can pack (it need not be a valid shader).
inline std::vector<std::uint32_t> TestSpirv(std::uint32_t seed) {
  return {0x07230203u, 0x00010000u, 0x00080001u, 20u, 0u,
          (4u << 16) | 71u, 5u, 33u, seed,  // OpDecorate %5 Binding seed
          (4u << 16) | 61u, 6u, 12u, 10u,   // OpLoad
          (3u << 16) | 62u, 10u, 12u};      // OpStore
}

inline Bytes SpirvBytes(const std::vector<std::uint32_t>& words) {
  Bytes bytes(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (int b = 0; b < 4; ++b) bytes[4 * i + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  return bytes;
}

inline Bytes Smolv(const std::vector<std::uint32_t>& words) {
  Bytes out;
  smolv::Encode(words.data(), words.size() * 4, out);
  return out;
}

inline bool Read(std::uint8_t backend, const Bytes& container, ShaderPackage& package, std::string& reason) {
  return ReadShaderPackageBytes(backend, container.data(), container.size(), package, reason);
}

}  // namespace gpu::testing

// Decodes arbitrary bytes as SMOL-V. A module that decodes must pack back into
// SMOL-V that decodes to the same SPIR-V.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "smolv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t decoded_size = smolv::GetDecodedBufferSize(data, size);
  if (decoded_size == 0 || decoded_size > 64 * size + 1024) return 0;
  std::vector<std::uint8_t> spirv(decoded_size);
  if (!smolv::Decode(data, size, spirv.data(), spirv.size())) return 0;

  smolv::ByteArray packed;
  if (!smolv::Encode(spirv.data(), spirv.size(), packed)) return 0;  // not every decoded stream is valid SPIR-V
  std::vector<std::uint8_t> again(smolv::GetDecodedBufferSize(packed.data(), packed.size()));
  if (again.size() != spirv.size() || !smolv::Decode(packed.data(), packed.size(), again.data(), again.size()) ||
      std::memcmp(again.data(), spirv.data(), spirv.size()) != 0)
    std::abort();
  return 0;
}

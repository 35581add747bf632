// Arbitrary bytes as the serialized root signature the software device's
// CreateRootSignature is handed: it is either described or refused.
#include <cstddef>
#include <cstdint>

#include "software/pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)d3d12::software::ParseRootSignature(data, size);
  return 0;
}

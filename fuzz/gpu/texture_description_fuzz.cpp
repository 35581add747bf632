// Arbitrary fetch constants through the texture description: described or
// refused by name, with one level record per mip level.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/resources/texture_description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint32_t, 6> fetch{};
  std::memcpy(fetch.data(), data, std::min(size, sizeof(fetch)));
  gpu::TextureDescription description;
  std::string reason;
  if (gpu::GetTextureDescription(fetch, description, reason)) {
    if (description.levels.size() != description.mip_max + 1 || !reason.empty()) std::abort();
  } else if (reason != "texture-dimension-uncovered" && reason != "texture-size-uncovered") {
    std::abort();
  }
  return 0;
}

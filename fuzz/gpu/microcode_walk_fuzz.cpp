// Arbitrary microcode words through the control-flow walk: the scans read
// only inside the words and find at most six fetches per exec.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/shaders/microcode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint32_t> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), data, 4 * words.size());
  const auto fetches = gpu::WalkTextureFetches(words);
  const auto list = gpu::ListTextureFetches(words);
  gpu::FirstFilterOverride(words);
  if (list.size() > fetches.size() || fetches.size() > 2 * (words.size() / 3) * 6) std::abort();
  for (const auto& [constant, dimension] : list) {
    if (constant > 31 || dimension > 3) std::abort();
  }
  return 0;
}

// Arbitrary bytes as an image the menu loads: the decoder gives either
// nothing with both sizes 0, or exactly width x height RGBA8 pixels within
// its size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vantor/ui/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int width = -1;
  int height = -1;
  const std::vector<std::uint8_t> pixels = vantor::ui::DecodeImageRGBA(data, size, &width, &height);
  if (pixels.empty()) {
    if (width != 0 || height != 0) std::abort();
    return 0;
  }
  if (width <= 0 || height <= 0 || static_cast<std::uint64_t>(width) * height > (64ull << 20)) std::abort();
  if (pixels.size() != static_cast<std::size_t>(width) * height * 4) std::abort();
  return 0;
}

// Random bytes as "Corvanth_clip.SRA" (and as the DDS file inside it): the
// logo reader answers an image of the promised size or nothing, never reading
// outside the archive.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "menu/game_logo/game_logo.h"

namespace {

void CheckImage(const std::optional<quenmark::menu::game_logo::Image>& image) {
  if (!image) return;
  if (image->width < 1 || image->width > 2048 || image->height < 1 || image->height > 2048 ||
      image->rgba.size() != size_t{image->width} * image->height * 4) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenmark::menu::game_logo;
  CheckImage(ReadClipArchive(size, [data, size](uint64_t offset, std::span<uint8_t> buffer) {
    if (offset > size || buffer.size() > size - offset) return false;
    std::copy_n(data + offset, buffer.size(), buffer.begin());
    return true;
  }));
  CheckImage(DecodeDxt5(std::span<const uint8_t>(data, size)));
  return 0;
}

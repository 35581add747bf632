#include "vantor/ui/image.h"

#include <climits>
#include <cstring>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace vantor::ui {

std::vector<uint8_t> DecodeImageRGBA(const uint8_t* data, size_t size, int* width, int* height) {
  if (width) *width = 0;
  if (height) *height = 0;
  if (!data || size == 0 || size > static_cast<size_t>(INT_MAX)) return {};
  int w = 0;
  int h = 0;
  int channels = 0;
  // Refuse images whose pixels would not fit in memory sensibly (64 Mpixel).
  if (!stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &channels)) return {};
  if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > (64ull << 20)) return {};
  stbi_uc* pixels = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &channels, 4);
  if (!pixels) return {};
  std::vector<uint8_t> out(pixels, pixels + static_cast<size_t>(w) * h * 4);
  stbi_image_free(pixels);
  if (width) *width = w;
  if (height) *height = h;
  return out;
}

}  // namespace vantor::ui

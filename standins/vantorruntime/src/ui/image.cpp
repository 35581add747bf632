#include "vantor/ui/image.h"

#include <climits>
#include <cstring>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
// No menu image is a portable anymap, and the decoder's reader of their
// header numbers overflows a signed int on long digit runs (found by
// fuzzing): such bytes are no image here.
#define STBI_NO_PNM
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace vantor::ui {

namespace {

// Whether every Huffman table a JPEG defines holds at most 256 codes. The
// decoder takes the sixteen code counts of a table as they come and writes
// one entry per code into room for 256, so a file with larger counts would
// write past its tables; such a file is no image. Bytes that do not start
// like a JPEG pass.
bool JpegHuffmanTablesFit(const uint8_t* data, size_t size) {
  // The decoder takes fill bytes (0xFF) before any marker, the first too.
  size_t at = 1;
  while (at < size && data[at] == 0xFF) {
    ++at;
  }
  if (size < 2 || data[0] != 0xFF || at >= size || data[at] != 0xD8) {
    return true;
  }
  ++at;
  while (at + 1 < size) {
    if (data[at] != 0xFF) {
      ++at;  // entropy-coded bytes between markers
      continue;
    }
    const uint8_t marker = data[at + 1];
    if (marker == 0xFF || marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += marker == 0xFF ? 1 : 2;  // fill byte, stuffed zero or a marker without a length
      continue;
    }
    if (marker == 0xD9 || at + 3 >= size) {
      return true;
    }
    const size_t length = (static_cast<size_t>(data[at + 2]) << 8) | data[at + 3];
    if (marker == 0xC4) {
      // One or more tables: a class and index byte, sixteen counts, the codes.
      // Counts past the end of the file read as 0, as the decoder reads them.
      size_t table = at + 4;
      const size_t end = at + 2 + length;
      while (table < end && table < size) {
        size_t codes = 0;
        for (size_t i = 0; i < 16; ++i) {
          codes += table + 1 + i < size ? data[table + 1 + i] : 0;
        }
        if (codes > 256) {
          return false;
        }
        table += 17 + codes;
      }
    }
    at += 2 + length;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> DecodeImageRGBA(const uint8_t* data, size_t size, int* width, int* height) {
  if (width) *width = 0;
  if (height) *height = 0;
  if (!data || size == 0 || size > static_cast<size_t>(INT_MAX)) return {};
  if (!JpegHuffmanTablesFit(data, size)) return {};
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

// Decoding of image files (PNG, JPEG, BMP, TGA, GIF, PSD, PIC) to RGBA8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantor::ui {

// Tightly packed RGBA8 rows, the first row on top; empty (and both sizes 0)
// when the bytes are no image this decoder knows or the image is too large.
std::vector<uint8_t> DecodeImageRGBA(const uint8_t* data, size_t size, int* width, int* height);

}  // namespace vantor::ui

#pragma once
// The host image of a resolved texture written back into the texture's guest
// memory (5:6:5, tiled or linear), resampled first when the renderer draws at
// another resolution than the title.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gpu/resources/fetch_constants.h"

namespace gpu {

bool WriteBackResolve(std::uint8_t* base, std::uint32_t header, std::string& detail);
// The write-back of an image already read back, for a texture's fetch constant
// (title-virtual addresses) at the given resolution scale.
bool WriteBackImage(std::uint8_t* base, const FetchConstant& fetch, std::vector<std::uint8_t> pixels,
                    std::uint32_t read_width, std::uint32_t read_height, float scale_x, float scale_y,
                    std::string& detail);

// Box-filter weights of `cells` destination cells over `count` source cells.
std::vector<std::vector<std::pair<std::uint32_t, double>>> ResampleWeights(std::uint32_t count, std::uint32_t cells);
std::vector<std::uint8_t> ResampleRgba8(const std::vector<std::uint8_t>& pixels, std::uint32_t src_width,
                                        std::uint32_t src_height, std::uint32_t dst_width,
                                        std::uint32_t dst_height);

// One RGBA8 texel as the 5:6:5 word the title reads.
std::uint16_t Pack565(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

}  // namespace gpu

#pragma once
// The host image of a resolved texture written back into the texture's guest
// memory (5:6:5, tiled or linear), resampled first when the renderer draws at
// another resolution than the title.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace gpu {

bool WriteBackResolve(std::uint8_t* base, std::uint32_t header, std::string& detail);

// Box-filter weights of `cells` destination cells over `count` source cells.
std::vector<std::vector<std::pair<std::uint32_t, double>>> ResampleWeights(std::uint32_t count, std::uint32_t cells);
std::vector<std::uint8_t> ResampleRgba8(const std::vector<std::uint8_t>& pixels, std::uint32_t src_width,
                                        std::uint32_t src_height, std::uint32_t dst_width,
                                        std::uint32_t dst_height);

// One RGBA8 texel as the 5:6:5 word the title reads.
std::uint16_t Pack565(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

}  // namespace gpu

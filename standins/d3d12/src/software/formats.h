#pragma once
// The formats the software device stores: block size and bytes per block,
// and the packing of clear values.

#include <cstdint>

#include "d3d12/dxgi.h"

namespace d3d12::software {

struct FormatLayout {
  std::uint32_t block_bytes = 0;  // 0: a format the device does not store
  std::uint32_t block_size = 1;   // 4 for the block-compressed formats
  bool depth = false;
};

FormatLayout LayoutOf(DXGI_FORMAT format);
// The bits of the half-precision float nearest to `value` (ties to even), for
// compilers without a half type.
std::uint16_t PortableHalfBits(float value);
// The bytes of one texel of `format` holding `color`; false for a format
// without a colour packing (block-compressed, depth).
bool PackColor(DXGI_FORMAT format, const float color[4], std::uint8_t* texel);
// The depth and stencil parts of one depth texel, as each flag asks.
void PackDepthStencil(DXGI_FORMAT format, bool depth, float depth_value, bool stencil, std::uint8_t stencil_value,
                      std::uint8_t* texel);

}  // namespace d3d12::software

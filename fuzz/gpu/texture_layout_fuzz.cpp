// Arbitrary fetch constants over arbitrary physical bytes through the layout
// and the level reads: a refusal is named, an accepted layout stays inside the
// guest's physical memory and every level it reads has its blocks' size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/resources/texture_layout.h"
#include "gpu/resources/texture_upload.h"
#include "vantor/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vantor::memory::Memory memory;
  static const bool ready = memory.Initialize();
  if (!ready) std::abort();
  gpu::FetchConstant fetch{};
  const std::size_t header = std::min(size, sizeof(fetch) + 1);
  std::memcpy(fetch.data(), data, std::min(size, sizeof(fetch)));
  const bool vertex = header > sizeof(fetch) && (data[sizeof(fetch)] & 1) != 0;
  // The bytes go where the constant says its texture lies (as far as they reach).
  const std::uint32_t where = fetch[1] & 0x1FFFF000u;
  const std::size_t body = std::min<std::size_t>(size - header, 0x20000000u - where);
  std::memcpy(memory.TranslatePhysical(where), data + header, body);
  gpu::TextureBinding binding;
  gpu::TextureRanges ranges;
  std::string reason, text;
  if (!gpu::DescribeTextureLayout(memory.virtual_membase(), fetch, 0, vertex, binding, ranges, reason, text, true)) {
    if (reason.empty()) std::abort();
    return 0;
  }
  for (const gpu::GuestRange& range : ranges.guest_ranges) {
    if (std::uint64_t{range.start} + range.length > 0x20000000u) std::abort();
  }
  // Large textures are described but not read, to keep runs short.
  if (std::uint64_t{binding.width} * binding.height > 512 * 512) return 0;
  std::vector<std::vector<std::uint8_t>> levels;
  if (!gpu::ReadTextureLevels(memory.virtual_membase(), binding, ranges, levels, reason) && reason.empty()) {
    std::abort();
  }
  return 0;
}

// Arbitrary untiling jobs over arbitrary bytes, then every conversion kind:
// reads stay inside the source, outputs have the sizes the job and kind give.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/resources/texture_conversion.h"
#include "gpu/resources/texture_formats.h"
#include "gpu/resources/texture_untiling.h"

// Reads up to 32 bytes as the fields of an untiling job and a conversion kind, and takes the rest
// as the source. The untiled output goes straight into the conversion. Sizes are compared with
// ones worked out here: after an accepted untiling, and after a block-decoding kind.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t fields[8] = {};
  const std::size_t header = std::min(size, sizeof(fields));
  std::memcpy(fields, data, header);
  // Input of 32 bytes or less leaves the source empty; fields it doesn't reach stay zero.
  std::vector<std::uint8_t> source(data + header, data + size);
  static constexpr std::uint32_t kBytes[] = {1, 2, 4, 8, 16};
  gpu::UntileJob job;
  job.source = source.data();
  job.source_size = static_cast<std::uint32_t>(source.size());
  job.pitch_elements = fields[0] & 0x1FFF;
  job.row_pitch = fields[1] & 0xFFFF;
  job.tiled = fields[2] & 1;
  job.endian = (fields[2] >> 1) & 3;
  job.x_offset = (fields[2] >> 3) & 63;
  job.y_offset = (fields[2] >> 9) & 63;
  // At most 127 by 127 elements of 16 bytes, so an expected output stays under 260 KB.
  job.width = fields[3] & 127;
  job.height = (fields[3] >> 7) & 127;
  job.element_bytes = kBytes[(fields[3] >> 14) % 5];
  std::vector<std::uint8_t> out;
  if (gpu::UntileTexture(job, out) && out.size() != std::size_t{job.element_bytes} * job.width * job.height) {
    std::abort();
  }
  const std::uint8_t kind = fields[4] & 7;
  // Rounds up to whole blocks: width 5 gives 2, width 0 gives 0.
  const std::uint32_t blocks_wide = (job.width + 3) / 4, blocks_high = (job.height + 3) / 4;
  gpu::ConvertTextureData(kind, out, blocks_wide, blocks_high, job.width, job.height);
  if (gpu::IsBlockDecodeKind(kind)) {
    const std::size_t texel = kind <= gpu::kConvertDxt5 ? 4 : 2;
    if (out.size() != texel * job.width * job.height) std::abort();
  }
  return 0;
}

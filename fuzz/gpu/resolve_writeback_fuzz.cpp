// Arbitrary texture header words and a scripted read-back through the resolve
// write-back: every write lands inside the texture's guest bytes below 512 MiB,
// and every refusal is named.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/resources/resolve_writeback.h"
#include "vantor/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vantor::memory::Memory memory;
  static const bool ready = memory.Initialize();
  if (!ready) std::abort();
  struct {
    gpu::FetchConstant fetch;
    std::uint16_t read_width, read_height;
    std::uint8_t scale;
  } fields{};
  std::memcpy(&fields, data, std::min(size, sizeof(fields)));
  // Mostly small textures, so that runs stay short.
  if ((fields.scale & 0x80) == 0) fields.fetch[2] &= (255u << 13) | 255u;
  const float scales[] = {1.0f, 2.0f, 0.5f, 1.5f};
  const float scale = scales[fields.scale & 3];
  const std::size_t header = std::min(size, sizeof(fields));
  std::vector<std::uint8_t> pixels(data + header, data + size);
  pixels.resize(std::min<std::size_t>(std::size_t{fields.read_width} * fields.read_height * 4, 1 << 22));
  std::string detail;
  if (!gpu::WriteBackImage(memory.virtual_membase(), fields.fetch, pixels, fields.read_width, fields.read_height,
                           scale, scale, detail) &&
      detail.find("\"reason\":") == std::string::npos) {
    std::abort();
  }
  return 0;
}

/*
 * Builds a minimal DXBC container in memory around a text, with StandInDxbc composing the text and
 * StandInDxbcText laying out the bytes.
 */
#include "stand_in_dxbc.h"

#include <cstring>

std::vector<std::uint8_t> StandInDxbcText(const std::string& text) {
  const std::uint32_t chunk_size = static_cast<std::uint32_t>((text.size() + 3) & ~std::size_t{3});
  const std::uint32_t header = 32 + 4;  // magic, checksum, version, size, count, one chunk offset
  // The 8 bytes are the chunk's tag and size. A 5-byte text gives a chunk of 8 and a total of 36 +
  // 8 + 8 = 52.
  const std::uint32_t total = header + 8 + chunk_size;
  std::vector<std::uint8_t> out(total, 0);  // the checksum (bytes 4..19) is not computed for stand-in modules
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (8 * b));
  };
  std::memcpy(out.data(), "DXBC", 4);
  put32(20, 1);
  put32(24, total);
  put32(28, 1);
  put32(32, header);
  std::memcpy(out.data() + header, "QKSN", 4);
  // The stored size includes the zero padding, so the text's exact length is not recorded.
  put32(header + 4, chunk_size);
  std::memcpy(out.data() + header + 8, text.data(), text.size());
  return out;
}

std::vector<std::uint8_t> StandInDxbc(const std::string& stage, std::uint32_t variant,
                                      const std::string& vulkan_digest) {
  return StandInDxbcText("stage=" + stage + " variant=" + std::to_string(variant) + " spirv_sha256=" + vulkan_digest);
}

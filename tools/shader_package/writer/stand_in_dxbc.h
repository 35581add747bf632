#pragma once
// The Direct3D 12 stand-in modules: no real DXIL can be built here, so each
// module is a minimal DXBC container whose one chunk "QKSN" holds a text
// naming what it stands for. The software Direct3D 12 device reads that text.

#include <cstdint>
#include <string>
#include <vector>

// The container of `text`: header, chunk count 1, chunk "QKSN" with the text
// padded to 4 bytes; the checksum is left zero.
std::vector<std::uint8_t> StandInDxbcText(const std::string& text);

// The module of a packaged shader: "stage=<stage> variant=<n> spirv_sha256=<digest>".
std::vector<std::uint8_t> StandInDxbc(const std::string& stage, std::uint32_t variant,
                                      const std::string& vulkan_digest);

// Writes the stand-in title's default.xex: an unencrypted XEX2 whose image
// (the size and base of the translated image) is all zeros, with the entry
// point, image base, stack size and execution info of the title. The code is
// the translated functions; the file gives the runtime the module to load.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#include "ppc_config.h"

namespace {

constexpr uint32_t kTitleId = 0x514B0001u;  // "QK" and game 1
constexpr uint32_t kStackSize = 0x40000u;

void Put32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
  if (out.size() < offset + 4) out.resize(offset + 4, 0);
  out[offset] = static_cast<uint8_t>(value >> 24);
  out[offset + 1] = static_cast<uint8_t>(value >> 16);
  out[offset + 2] = static_cast<uint8_t>(value >> 8);
  out[offset + 3] = static_cast<uint8_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_default_xex <output file>\n");
    return 2;
  }
  // Layout: fixed header and six records, the file format info, the execution
  // info, the security info, then the (empty) stored image data.
  constexpr uint32_t kRecords = 6;
  constexpr uint32_t kFormatInfo = 0x18 + kRecords * 8;  // 0x48
  constexpr uint32_t kFormatSize = 24;                   // prefix and two block records
  constexpr uint32_t kExecutionInfo = kFormatInfo + kFormatSize;
  constexpr uint32_t kSecurityInfo = kExecutionInfo + 24;
  constexpr uint32_t kSecuritySize = 0x184;
  constexpr uint32_t kImageData = 0x400;

  std::vector<uint8_t> file(kImageData, 0);
  Put32(file, 0x00, 0x58455832u);  // "XEX2"
  Put32(file, 0x04, 0x00000001u);  // title module
  Put32(file, 0x08, kImageData);
  Put32(file, 0x10, kSecurityInfo);
  Put32(file, 0x14, kRecords);
  const uint32_t records[kRecords][2] = {
      {0x000003FFu, kFormatInfo},     {0x00010100u, PPC_ENTRY_POINT}, {0x00010201u, PPC_IMAGE_BASE},
      {0x00020200u, kStackSize},      {0x00040006u, kExecutionInfo},  {0x00030000u, 0},
  };
  for (uint32_t i = 0; i < kRecords; ++i) {
    Put32(file, 0x18 + i * 8, records[i][0]);
    Put32(file, 0x18 + i * 8 + 4, records[i][1]);
  }
  // File format info: no encryption, basic compression: zeros up to the
  // projection constant, the constant (0.5625) and zeros to the end.
  constexpr uint32_t kProjectionOffset = 0x826F5108u - PPC_IMAGE_BASE;
  Put32(file, kFormatInfo, kFormatSize);
  Put32(file, kFormatInfo + 4, 0x00000001u);  // encryption 0, compression 1
  Put32(file, kFormatInfo + 8, 0);
  Put32(file, kFormatInfo + 12, kProjectionOffset);
  Put32(file, kFormatInfo + 16, 4);
  Put32(file, kFormatInfo + 20, PPC_IMAGE_SIZE - kProjectionOffset - 4);
  Put32(file, kImageData, 0x3F100000u);
  // Execution info: media id, version 1.0, base version, title id, one disc.
  Put32(file, kExecutionInfo + 0x04, 0x10000000u);
  Put32(file, kExecutionInfo + 0x0C, kTitleId);
  file[kExecutionInfo + 0x12] = 1;
  file[kExecutionInfo + 0x13] = 1;
  // Security info: its size, the image size and the load address.
  Put32(file, kSecurityInfo, kSecuritySize);
  Put32(file, kSecurityInfo + 0x004, PPC_IMAGE_SIZE);
  Put32(file, kSecurityInfo + 0x110, PPC_IMAGE_BASE);
  Put32(file, kSecurityInfo + 0x178, 0xFFFFFFFFu);

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out) {
    std::fprintf(stderr, "make_default_xex: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

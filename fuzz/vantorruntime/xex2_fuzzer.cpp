// Parses an arbitrary XEX2 file: header records, security info, the basefile
// (stored, basic or LZX blocks, encrypted under the samples' key or not, page
// descriptors), sections, the export table, exports and import libraries.
// When the lowest bit of the reserved header word (byte 0x0F) is set, an unencrypted LZX file's block hashes are
// written again first, so that changes inside blocks reach libmspack.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fixtures.h"
#include "vantor/cvar.h"
#include "vantor/system/xmodule.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vantor::cvar::SetFlagByName("xex_keys", quenmark::fixtures::kSampleMasterKeyHex);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quenmark::fixtures::Bytes file(data, data + size);
  if (size > 0x0F && (data[0x0F] & 1)) quenmark::fixtures::ResealXexLzxBlocks(file);
  std::string error;
  bool devkit = false;
  auto module = vantor::system::XexModule::Parse(file, &error, &devkit);
  if (module) {
    for (uint16_t ordinal = 0; ordinal < 20; ++ordinal) module->GetProcAddress(ordinal);
    module->GetProcAddress("ScriptMain");
    uint32_t value_size = 0;
    module->GetOptHeaderData(vantor::system::XEX_HEADER_EXECUTION_INFO, &value_size);
  }
  return 0;
}

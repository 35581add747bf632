// Parses an arbitrary XEX2 file: header records, security info, basefile,
// sections, exports and import libraries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vantor/system/xmodule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto module = vantor::system::XexModule::Parse({data, size}, &error);
  if (module) {
    module->GetProcAddress(uint16_t{1});
    module->GetProcAddress("ScriptMain");
    uint32_t value_size = 0;
    module->GetOptHeaderData(vantor::system::XEX_HEADER_EXECUTION_INFO, &value_size);
  }
  return 0;
}

// Reads the directory tree of an arbitrary disc image.
#include <cstddef>
#include <cstdint>

#include "vantor/vfs/devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantor::filesystem::ScanDiscImage(data, size);
  return 0;
}

// Reads the file table and every file of an arbitrary STFS package.
#include <cstddef>
#include <cstdint>

#include "vantor/vfs/stfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantor::filesystem::ScanStfsPackage(data, size);
  return 0;
}

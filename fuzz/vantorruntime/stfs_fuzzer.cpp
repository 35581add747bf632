// Mounts an arbitrary STFS package (header hash, hash tables) and reads every
// file (each block against its hash). When byte 4 (signature area) is odd, the header
// hash and the top table's hash of a one-level package are written again
// first, so that changes to the file table and the level-0 table get past
// the mount.
#include <cstddef>
#include <cstdint>

#include "fixtures.h"
#include "vantor/vfs/stfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quenmark::fixtures::Bytes package(data, data + size);
  if (size >= 0xB000 && (data[4] & 1)) quenmark::fixtures::ResealStfsPackage(package);
  vantor::filesystem::ScanStfsPackage(package.data(), package.size());
  return 0;
}

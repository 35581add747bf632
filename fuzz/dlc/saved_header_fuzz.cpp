// Feeds arbitrary bytes as a content header file: valid exactly when 328
// bytes could be read, and its display name always decodes.
#include <cstdlib>
#include <string>

#include "dlc/package_file.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const quenmark::dlc::SavedHeader header = quenmark::dlc::ReadSavedHeader(quenmark::dlc::fuzzing::WriteScratch(data, size));
  if (header.valid != (size >= quenmark::dlc::kContentHeaderSize)) std::abort();
  (void)quenmark::dlc::DisplayNameToUtf8(header.bytes.data() + quenmark::dlc::kHeaderDisplayNameOffset);
  return 0;
}

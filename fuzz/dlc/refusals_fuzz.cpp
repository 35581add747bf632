// Feeds arbitrary bytes as "dlc-refused.json": every entry read back must be
// a plain package name, whatever the file holds.
#include <cstdlib>

#include "dlc/refusals.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const quenmark::dlc::Refusal& refusal : quenmark::dlc::ReadRefusals(quenmark::dlc::fuzzing::WriteScratch(data, size))) {
    if (!quenmark::dlc::IsPlainPackageName(refusal.package)) std::abort();
  }
  return 0;
}

// Feeds arbitrary bytes as a package file and as a display-name field: the
// package test and both display-name decoders must give valid UTF-8.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include <utf8.h>

#include "dlc/package_file.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, 256> field{};
  std::copy_n(data, std::min(size, field.size()), field.begin());
  const std::string lenient = quenmark::dlc::DisplayNameToUtf8(field.data());
  const auto path = quenmark::dlc::fuzzing::WriteScratch(data, size);
  (void)quenmark::dlc::IsStfsPackage(path);
  const std::string strict = quenmark::dlc::ReadPackageDisplayName(path);
  if (!utf8::is_valid(lenient.begin(), lenient.end()) || !utf8::is_valid(strict.begin(), strict.end())) std::abort();
  if (!strict.empty() && strict.back() == ' ') std::abort();
  return 0;
}

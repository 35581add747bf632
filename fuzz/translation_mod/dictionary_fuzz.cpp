// Any bytes as a translation dictionary: parsed or refused with a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mods/translation_mod/mod_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quenmark::translation::Dictionary dictionary;
  std::string error;
  const bool parsed =
      quenmark::translation::ParseDictionary(std::string_view(reinterpret_cast<const char*>(data), size), dictionary, error);
  if (!parsed && error.empty()) std::abort();  // a refusal always says why
  if (!parsed && !dictionary.empty()) std::abort();
  return 0;
}

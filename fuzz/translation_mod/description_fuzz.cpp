// Any bytes as "mod.toml": read or refused with a reason; a texts file that is
// accepted never leaves the mod folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mods/translation_mod/mod_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quenmark::translation::ModDescription description;
  std::string error;
  if (quenmark::translation::ParseModDescription(std::string_view(reinterpret_cast<const char*>(data), size), "demo",
                                                 description, error)) {
    const std::string& texts = description.texts_file;
    if (texts.empty() || texts == "." || texts == ".." || texts.find('/') != std::string::npos ||
        texts.find('\\') != std::string::npos) {
      std::abort();
    }
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}

// Arbitrary text as a key chord (a bind setting or a line of the keyboard
// mapping): the parser never fails hard, and a chord it accepts names a key
// whose own name parses back to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vantor/ui/binds.h"
#include "vantor/ui/virtual_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto chord = vantor::ui::ParseKeyChord(text);
  if (!chord) return 0;
  if (chord->key == 0) std::abort();
  if ((chord->ctrl || chord->shift || chord->alt) && text.find('+') == std::string_view::npos) std::abort();
  const std::string name = vantor::ui::VirtualKeyToString(chord->key);
  if (!name.empty() && vantor::ui::ParseVirtualKey(name) != chord->key) std::abort();
  return 0;
}

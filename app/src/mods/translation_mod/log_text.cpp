/*
 * Rewrites a text byte by byte, turning control bytes and backslashes into hex escapes.
 */
#include "mods/translation_mod/log_text.h"

#include <fmt/format.h>

namespace quenmark::translation {

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Escaping the backslash too keeps a literal \x0A in the text distinct from an escaped
    // newline.
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      out += fmt::format("\\x{:02X}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quenmark::translation

#include "logging/log_text.h"

#include <iterator>

#include <fmt/format.h>
#include <utf8.h>

namespace quenmark {

std::string EscapeControls(std::string_view text) {
  // A byte that is no UTF-8 (a parser's error quoting the file) would make
  // the whole log line unreadable to a UTF-8 reader.
  std::string valid;
  valid.reserve(text.size());
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      out += fmt::format("\\x{:02X}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quenmark

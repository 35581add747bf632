/*
 * Converts text between UTF-8, UTF-16 and wide strings, and to and from file system paths.
 * Malformed input becomes U+FFFD rather than an error, which also keeps invalid code points away
 * from the unchecked utf8 calls.
 */
#include "vantor/string_util.h"

#include <utf8.h>

#include <iterator>

namespace vantor {

namespace string {

std::string to_utf8(std::u16string_view utf16) {
  std::string out;
  auto it = utf16.begin();
  while (it != utf16.end()) {
    uint32_t code = *it++;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (it != utf16.end() && *it >= 0xDC00 && *it <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(*it++) - 0xDC00);
      } else {
        // Only the lone high surrogate is consumed; the unit after it is decoded on its own.
        code = 0xFFFD;
      }
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    utf8::unchecked::append(code, std::back_inserter(out));
  }
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  std::string out;
  // Each element is taken as a whole code point, so surrogate pairs are not joined here.
  for (wchar_t c : wide) {
    uint32_t code = static_cast<uint32_t>(c);
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      code = 0xFFFD;
    }
    utf8::unchecked::append(code, std::back_inserter(out));
  }
  return out;
}

std::u16string to_utf16(std::string_view utf8_text) {
  std::string valid;
  // Repair comes first because the unchecked conversion below requires valid UTF-8.
  utf8::replace_invalid(utf8_text.begin(), utf8_text.end(), std::back_inserter(valid), 0xFFFD);
  std::u16string out;
  utf8::unchecked::utf8to16(valid.begin(), valid.end(), std::back_inserter(out));
  return out;
}

}  // namespace string

std::filesystem::path to_path(std::string_view utf8_text) {
  return std::filesystem::path(std::string(utf8_text));
}

std::filesystem::path to_path(std::u16string_view utf16) { return to_path(string::to_utf8(utf16)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

std::u16string path_to_utf16(const std::filesystem::path& path) { return string::to_utf16(path.string()); }

}  // namespace vantor

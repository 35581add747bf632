/*
 * Turns a path's bytes into wide text one code point at a time, after checking them.
 */
#include "platform/wide_path.h"

#include <iterator>
#include <system_error>

#include <utf8.h>

namespace quenmark::platform {

std::wstring WidePath(const std::filesystem::path& path) {
  static_assert(sizeof(wchar_t) == 4, "wide characters are UTF-32 on this platform");
  const std::string& text = path.native();
  // Checking first makes bad bytes surface as a filesystem_error that carries the path, not as the
  // converter's own exception.
  if (!utf8::is_valid(text.begin(), text.end())) {
    throw std::filesystem::filesystem_error("Path is not UTF-8 text", path,
                                            std::make_error_code(std::errc::illegal_byte_sequence));
  }
  std::wstring wide;
  utf8::utf8to32(text.begin(), text.end(), std::back_inserter(wide));
  return wide;
}

}  // namespace quenmark::platform

#pragma once
// A path as the wide-character text of interfaces that take one (the crash-reporting
// library's path setters).

#include <filesystem>
#include <string>

namespace quenmark::platform {

// The path's text as wide characters: UTF-16 on Windows, UTF-32 here, converted from the
// path's UTF-8 without the locale, whose C default converts no character outside ASCII
// (a data folder "dätä" would otherwise turn crash reporting off). Throws
// std::filesystem::filesystem_error when the path's bytes are not UTF-8 text.
std::wstring WidePath(const std::filesystem::path& path);

}  // namespace quenmark::platform

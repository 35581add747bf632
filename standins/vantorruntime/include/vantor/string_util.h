// Text conversions: UTF-8 and UTF-16 texts, and paths (held natively, converted
// to and from UTF-8 at the edges). Invalid input sequences become U+FFFD.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantor {

std::filesystem::path to_path(std::string_view utf8);
std::filesystem::path to_path(std::u16string_view utf16);
std::string path_to_utf8(const std::filesystem::path& path);
std::u16string path_to_utf16(const std::filesystem::path& path);

namespace string {
std::string to_utf8(std::u16string_view utf16);
std::string to_utf8(std::wstring_view wide);
std::u16string to_utf16(std::string_view utf8);
}  // namespace string

}  // namespace vantor

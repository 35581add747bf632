/*
 * Reads fixed-offset fields of package and saved header files and turns their UTF-16BE names into
 * UTF-8. Both name readers decode through ReadUnits, but ReadPackageDisplayName rejects broken
 * surrogate pairs that DisplayNameToUtf8 lets through to the converter. Failures to open or read
 * come back as false, an empty string or an invalid header.
 */
#include "dlc/package_file.h"
#include "platform/bounded_read.h"

#include <fstream>
#include <string_view>
#include <system_error>

#include <vantor/string_util.h>

namespace quenmark::dlc {

namespace {

// Big-endian units up to the first zero unit, at most `count`.
std::u16string ReadUnits(const std::uint8_t* bytes, std::size_t count) {
  std::u16string units;
  for (std::size_t i = 0; i < count; ++i) {
    const auto unit = static_cast<char16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    if (unit == 0) break;
    units.push_back(unit);
  }
  return units;
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A high surrogate must be followed at once by a low one, and the pair is stepped over together,
// so a low one met at the top of the loop has no partner.
bool PairsComplete(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (IsLowSurrogate(units[i])) return false;
    if (!IsHighSurrogate(units[i])) continue;
    if (i + 1 == units.size() || !IsLowSurrogate(units[i + 1])) return false;
    ++i;
  }
  return true;
}

}  // namespace

bool IsStfsPackage(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // An unreadable size does not reject the file; the read of the magic then decides.
  if (!error && size < kSmallestPackageSize) return false;
  platform::InputFile in(path);
  char magic[4] = {};
  if (!in || !in.read(magic, sizeof(magic))) return false;
  const std::string_view text(magic, sizeof(magic));
  return text == "CON " || text == "LIVE" || text == "PIRS";
}

// The caller must supply 256 readable bytes unless a zero unit comes earlier. In a saved header
// the name spans bytes 8 to 263, ending where the file-name field starts.
std::string DisplayNameToUtf8(const std::uint8_t* name) { return vantor::string::to_utf8(ReadUnits(name, 128)); }

std::string ReadPackageDisplayName(const std::filesystem::path& path) {
  platform::InputFile in(path);
  std::array<std::uint8_t, 128> bytes{};
  if (!in || !in.seekg(kPackageDisplayNameOffset) ||
      !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    return {};
  }
  const std::u16string units = ReadUnits(bytes.data(), bytes.size() / 2);
  if (!PairsComplete(units)) return {};
  std::string text = vantor::string::to_utf8(units);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

SavedHeader ReadSavedHeader(const std::filesystem::path& path) {
  SavedHeader header;
  platform::InputFile in(path);
  // A short read may leave its first bytes in the array, so check `valid` before using them.
  header.valid = in && in.read(reinterpret_cast<char*>(header.bytes.data()),
                               static_cast<std::streamsize>(header.bytes.size()));
  return header;
}

}  // namespace quenmark::dlc

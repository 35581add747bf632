// The few fields of DLC files that the program reads itself: the magic and
// display name of an STFS package file, and the 328-byte content header that
// the content tree keeps beside each installed package.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quenmark::dlc {

inline constexpr std::size_t kContentHeaderSize = 328;
inline constexpr std::size_t kHeaderDisplayNameOffset = 8;
inline constexpr std::size_t kHeaderFileNameOffset = 264;
// The width of the header's file-name field, and so of a content folder name.
inline constexpr std::size_t kFileNameWidth = 42;
inline constexpr std::uintmax_t kSmallestPackageSize = 836;
inline constexpr std::streamoff kPackageDisplayNameOffset = 1041;

// A content header file as read: zero-filled, valid when all 328 bytes were read.
struct SavedHeader {
  std::array<std::uint8_t, kContentHeaderSize> bytes{};
  bool valid = false;
};

// A regular file (links followed) of more than 835 bytes that begins with
// "CON ", "LIVE" or "PIRS".
bool IsStfsPackage(const std::filesystem::path& path);

// The UTF-8 text of a 128-unit UTF-16BE name (256 bytes), to its first zero
// unit; a unit of a broken surrogate pair becomes U+FFFD.
std::string DisplayNameToUtf8(const std::uint8_t* name);

// The first display name stored in a package file (64 units at byte 1041),
// trailing blanks removed; empty when it cannot be read or holds a broken
// surrogate pair.
std::string ReadPackageDisplayName(const std::filesystem::path& path);

SavedHeader ReadSavedHeader(const std::filesystem::path& path);

}  // namespace quenmark::dlc

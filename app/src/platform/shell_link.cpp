#include "platform/shell_link.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>

#include <utf8.h>

#include "platform/file_write.h"

namespace quenmark::platform {
namespace {

constexpr std::uint32_t kHeaderSize = 0x4C;
constexpr std::array<std::uint8_t, 16> kLinkClsid{0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// Relative path, working folder, arguments, icon, Unicode, no link info, and
// the environment-path block.
constexpr std::uint32_t kLinkFlags = 0x08 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200;
constexpr std::uint32_t kArchiveAttribute = 0x20;
constexpr std::uint32_t kShowNormal = 1;
constexpr std::uint32_t kEnvironmentBlockSize = 0x314;
constexpr std::uint32_t kEnvironmentBlockSignature = 0xA0000001;
constexpr std::size_t kAnsiTargetBytes = 260;
constexpr std::size_t kUnicodeTargetUnits = 260;

void PutU16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}
void PutU32(std::string& out, std::uint32_t value) {
  PutU16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  PutU16(out, static_cast<std::uint16_t>(value >> 16));
}

std::optional<std::u16string> Utf16(const std::string& text) {
  if (!utf8::is_valid(text.begin(), text.end())) return std::nullopt;
  return utf8::utf8to16(text);
}

// A counted string: the count of UTF-16 units, then the units, no terminator.
bool PutString(std::string& out, const std::string& text) {
  const auto units = Utf16(text);
  if (!units || units->size() > std::numeric_limits<std::uint16_t>::max()) return false;
  PutU16(out, static_cast<std::uint16_t>(units->size()));
  for (const char16_t unit : *units) PutU16(out, static_cast<std::uint16_t>(unit));
  return true;
}

// The absolute target: an ANSI copy (ASCII kept, anything else "?") and the
// UTF-16 text, each terminated and zero-padded.
bool PutEnvironmentBlock(std::string& out, const std::string& target) {
  const auto units = Utf16(target);
  if (!units || units->size() >= kUnicodeTargetUnits) return false;
  PutU32(out, kEnvironmentBlockSize);
  PutU32(out, kEnvironmentBlockSignature);
  std::string ansi(kAnsiTargetBytes, '\0');
  for (std::size_t i = 0; i < units->size(); ++i) ansi[i] = (*units)[i] < 0x80 ? static_cast<char>((*units)[i]) : '?';
  out += ansi;
  for (std::size_t i = 0; i < kUnicodeTargetUnits; ++i) {
    PutU16(out, i < units->size() ? static_cast<std::uint16_t>((*units)[i]) : 0);
  }
  return true;
}

}  // namespace

std::string EncodeShellLink(const ShellLink& link) {
  std::string out;
  PutU32(out, kHeaderSize);
  out.append(reinterpret_cast<const char*>(kLinkClsid.data()), kLinkClsid.size());
  PutU32(out, kLinkFlags);
  PutU32(out, kArchiveAttribute);
  out.append(24, '\0');  // creation, access and write times: not set
  PutU32(out, 0);        // file size
  PutU32(out, 0);        // icon index
  PutU32(out, kShowNormal);
  out.append(2 + 2 + 4 + 4, '\0');  // hot key and reserved fields
  if (!PutString(out, link.target) || !PutString(out, link.working_folder) || !PutString(out, link.arguments) ||
      !PutString(out, link.icon) || !PutEnvironmentBlock(out, link.target)) {
    return {};
  }
  PutU32(out, 0);  // terminal block
  return out;
}

bool SaveShellLink(const std::filesystem::path& file, const ShellLink& link) {
  const std::string bytes = EncodeShellLink(link);
  if (bytes.empty()) return false;
  // The desktop folder is the player's, open to whatever runs as the player: the link is
  // replaced through a temporary, never written through a link or into a FIFO.
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  return static_cast<bool>(ReplaceFileContents(file, temporary, bytes, Flush::No));
}

}  // namespace quenmark::platform

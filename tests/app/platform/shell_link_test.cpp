/*
 * Compares the bytes EncodeShellLink produces with an expected layout built by hand. The helpers
 * rebuild the counted UTF-16 strings and read little-endian numbers. The offsets follow from one
 * another: a 0x4C-byte header, the strings, a 0x314-byte block and four closing zero bytes.
 */
#include "platform/shell_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string Utf16Le(const std::u16string& text) {
  std::string out;
  for (const char16_t unit : text) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

// The count is in UTF-16 units, not bytes: "--safe" gives 06 00 and then 12 bytes.
std::string Counted(const std::u16string& text) {
  return std::string{static_cast<char>(text.size() & 0xFF), static_cast<char>(text.size() >> 8)} + Utf16Le(text);
}

std::uint32_t U32At(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Goes from the highest byte down. The unsigned cast stops bytes from 0x80 up from being
  // sign-extended into the result.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

TEST(ShellLink, WritesTheHeaderTheCountedStringsAndTheEnvironmentPath) {
  const std::string bytes = quenmark::platform::EncodeShellLink(
      {"C:\\Tools\\app.exe", "C:\\Tools", "--safe", "C:\\Tools\\app.exe"});
  // The length is passed because the literal contains zero bytes, at which a plain conversion
  // would stop.
  const std::string header("\x4C\0\0\0\x01\x14\x02\0\0\0\0\0\xC0\0\0\0\0\0\0\x46\xF8\x03\0\0\x20\0\0\0", 28);
  ASSERT_GE(bytes.size(), 0x4Cu);
  EXPECT_EQ(bytes.substr(0, 28), header);
  EXPECT_EQ(bytes.substr(28, 0x4C - 28), std::string(0x38 - 28, '\0') + std::string("\0\0\0\0\x01\0\0\0", 8) +
                                             std::string(12, '\0'));
  const std::string strings = Counted(u"C:\\Tools\\app.exe") + Counted(u"C:\\Tools") + Counted(u"--safe") +
                              Counted(u"C:\\Tools\\app.exe");
  EXPECT_EQ(bytes.substr(0x4C, strings.size()), strings);

  const std::size_t block = 0x4C + strings.size();
  ASSERT_EQ(bytes.size(), block + 0x314 + 4);
  EXPECT_EQ(U32At(bytes, block), 0x314u);
  EXPECT_EQ(U32At(bytes, block + 4), 0xA0000001u);
  EXPECT_EQ(bytes.substr(block + 8, 17), std::string("C:\\Tools\\app.exe\0", 17));
  // 0x10C is 8 + 260, so the wide copy follows a 260-byte narrow one. Its 16 units and closing
  // zero make 34 bytes.
  EXPECT_EQ(bytes.substr(block + 0x10C, 34), Utf16Le(u"C:\\Tools\\app.exe") + std::string(2, '\0'));
  EXPECT_EQ(U32At(bytes, block + 0x314), 0u);
}

TEST(ShellLink, KeepsUnicodeAndEmptyArgumentsAndRefusesWhatTheFormatCannotHold) {
  const std::string bytes =
      quenmark::platform::EncodeShellLink({"C:\\Spiele\\Größe\\quenmark.exe", "C:\\Spiele", "", "C:\\Spiele\\Größe\\quenmark.exe"});
  const std::string strings = Counted(u"C:\\Spiele\\Größe\\quenmark.exe") + Counted(u"C:\\Spiele") + Counted(u"") +
                              Counted(u"C:\\Spiele\\Größe\\quenmark.exe");
  EXPECT_EQ(bytes.substr(0x4C, strings.size()), strings);
  // The narrow copy has one question mark for each character outside ASCII, not one for each UTF-8
  // byte.
  EXPECT_EQ(bytes.substr(0x4C + strings.size() + 8, 16), "C:\\Spiele\\Gr??e\\");

  // An empty result means refusal. 260 characters are refused and 259 pass, which fits a 260-unit
  // field with a closing zero.
  EXPECT_EQ(quenmark::platform::EncodeShellLink({std::string(260, 'a'), "", "", ""}), "");
  EXPECT_EQ(quenmark::platform::EncodeShellLink({"C:\\a.exe", "", std::string("\xFF\xFE"), ""}), "");
  EXPECT_NE(quenmark::platform::EncodeShellLink({std::string(259, 'a'), "", "", ""}), "");
}

}  // namespace

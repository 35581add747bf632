/*
 * Checks the conversions between UTF-8, UTF-16 and paths, the hashing of bytes and the lookup of
 * the program's folders.
 */
#include <gtest/gtest.h>

#include "vantor/filesystem.h"
#include "vantor/hash.h"
#include "vantor/string_util.h"

namespace vantor {
namespace {

TEST(Text, Utf8AndUtf16RoundTrip) {
  const std::string text = "Corvanth \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE";  // é € 🎮
  const std::u16string wide = string::to_utf16(text);
  // 8 letters, 3 spaces, one unit each for é and €, and 2 for the controller make 15.
  EXPECT_EQ(wide.size(), 15u);  // the game controller is a surrogate pair
  EXPECT_EQ(string::to_utf8(wide), text);
  EXPECT_EQ(path_to_utf8(to_path(text)), text);
  EXPECT_EQ(path_to_utf16(to_path(wide)), wide);
}

TEST(Text, InvalidSequencesBecomeReplacementCharacters) {
  // The literal is split because \xFF would otherwise take the b as another hex digit.
  EXPECT_EQ(string::to_utf16("a\xFF" "b"), (std::u16string{u'a', 0xFFFD, u'b'}));
  // 0xD800 is a high surrogate without its low half; EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(string::to_utf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
}

TEST(Text, HashBytesIsStableAndDistinguishes) {
  EXPECT_EQ(hash_bytes("quenmark").size(), 32u);
  EXPECT_EQ(hash_bytes("quenmark"), hash_bytes(std::string("quenmark")));
  EXPECT_NE(hash_bytes("quenmark"), hash_bytes("quenmarK"));
}

TEST(Text, Folders) {
  EXPECT_TRUE(filesystem::GetExecutableFolder().is_absolute());
  EXPECT_EQ(filesystem::GetExecutablePath().parent_path(), filesystem::GetExecutableFolder());
  EXPECT_FALSE(filesystem::GetUserFolder().empty());
}

}  // namespace
}  // namespace vantor

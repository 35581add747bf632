// The menu's embedded files: the table's rows in order, the fonts as FreeType
// reads them, the documents' stylesheet links and the stylesheets' text;
// name lookup; the RmlUi file interface over the table.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <gtest/gtest.h>
#include <utf8.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "menu/ui/asset_files.h"
#include "menu/ui/embedded_assets.h"

namespace quenmark::menu {
namespace {

// Takes the length from the row, so the bytes need no terminating zero and a zero among them would
// not cut the text short.
std::string Text(const EmbeddedAsset& asset) {
  return std::string(reinterpret_cast<const char*>(asset.data), asset.size);
}

TEST(AssetsTest, TableHoldsEighteenRowsInOrder) {
  const std::vector<std::string> names = {
      "fonts/RobotoCondensed-Regular.ttf", "fonts/RobotoCondensed-Bold.ttf", "fonts/RobotoCondensed-Medium.ttf",
      "fonts/Roboto-Regular.ttf", "theme.rcss", "fps.rml", "setup.rml", "setup.rcss", "dialog.rml", "dialog.rcss",
      "panel.rml", "panel.rcss", "controls.rml", "controls.rcss", "overlay.rml", "overlay.rcss", "status.rml",
      "status.rcss"};
  // Stops the test on a different count, since the loop below indexes the table by the length of
  // the expected list.
  ASSERT_EQ(kEmbeddedAssetCount, names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(std::string(kEmbeddedAssets[i].name, kEmbeddedAssets[i].name_length), names[i]);
    // Comparing addresses, not contents, shows that a lookup hands out a view of the table's own
    // bytes and makes no copy.
    EXPECT_EQ(FindAsset(names[i]).data(), kEmbeddedAssets[i].data) << names[i];
  }
}

// The menu registers rows 0-3 as these family and weight: FreeType must read
// each row's bytes as that face.
TEST(AssetsTest, TheFontRowsAreTheFacesTheMenuRegisters) {
  struct Face {
    const char* family;
    FT_UShort weight;
  };
  const Face faces[] = {
      {"Roboto Condensed", 400}, {"Roboto Condensed", 700}, {"Roboto Condensed", 500}, {"Roboto", 400}};
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(kEmbeddedAssets[i].name);
    FT_Face face = nullptr;
    // FreeType reads from this memory without copying it, so the bytes must stay in place until
    // the face is released. Index 0 picks the first face in the file, and 0 as the result means
    // success.
    ASSERT_EQ(FT_New_Memory_Face(library, kEmbeddedAssets[i].data, static_cast<FT_Long>(kEmbeddedAssets[i].size), 0,
                                 &face),
              0);
    EXPECT_STREQ(face->family_name, faces[i].family);
    // The returned table belongs to the face, so it is read before FT_Done_Face; a font without
    // this table gives null.
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    ASSERT_NE(os2, nullptr);
    EXPECT_EQ(os2->usWeightClass, faces[i].weight);
    // 0xE9 is the letter é, and glyph index 0 means that the font has no glyph for the character.
    EXPECT_NE(FT_Get_Char_Index(face, 0xE9), 0u) << "the accented letters of the translations";
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
}

// Every document links "theme.rcss" first and its own stylesheet second
// ("fps.rml" styles itself inline); every file is UTF-8 text, and a
// stylesheet's comments close and its braces balance.
TEST(AssetsTest, DocumentsLinkTheThemeThenTheirOwnStylesheet) {
  // The raw string needs its own delimiter because the pattern holds a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const std::regex link(R"re(<link[^>]*href="([^"]*)")re");
  // Rows 0 to 3 are the binary fonts, so the text checks start at row 4.
  for (size_t i = 4; i < kEmbeddedAssetCount; ++i) {
    const std::string name = kEmbeddedAssets[i].name;
    SCOPED_TRACE(name);
    const std::string text = Text(kEmbeddedAssets[i]);
    EXPECT_TRUE(utf8::is_valid(text.begin(), text.end()));
    if (name.ends_with(".rml")) {
      std::vector<std::string> links;
      for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
        links.push_back((*it)[1]);
      }
      // Drops the four characters of the extension: "dialog.rml" becomes "dialog" and then
      // "dialog.rcss".
      const std::string own = name.substr(0, name.size() - 4) + ".rcss";
      const std::vector<std::string> expected =
          name == "fps.rml" ? std::vector<std::string>{"theme.rcss"} : std::vector<std::string>{"theme.rcss", own};
      EXPECT_EQ(links, expected);
      for (const std::string& sheet : links) EXPECT_FALSE(FindAsset(sheet).empty()) << sheet;
    } else {
      int depth = 0;
      for (size_t at = 0; at < text.size(); ++at) {
        // Comments are skipped whole so that braces inside them are not counted. The search for
        // the end starts two characters on, so the star of the opening mark cannot also serve as
        // the closing one.
        if (text.compare(at, 2, "/*") == 0) {
          const size_t end = text.find("*/", at + 2);
          ASSERT_NE(end, std::string::npos) << "a comment that does not close";
          // Lands on the closing slash, and the loop's own step moves past it: for a
          // five-character comment at 0 the end is found at 3, this sets 4, and the scan resumes
          // at 5.
          at = end + 1;
        } else if (text[at] == '{') {
          ++depth;
        } else if (text[at] == '}') {
          // Checked at each closing brace because a final depth of 0 alone would also accept a
          // closing brace that comes before its opening one.
          ASSERT_GT(depth, 0) << "a brace closed at " << at << " that was not opened";
          --depth;
        }
      }
      EXPECT_EQ(depth, 0);
    }
  }
}

// Slashes and backslashes are stripped from the front in any number and mix. The rest must match
// exactly: letter case, a leading dot, an inner backslash and a trailing space all make the name
// unknown, and a name of separators alone is left empty and finds nothing.
TEST(AssetsTest, NamesAreFoundAfterLeadingSeparatorsOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"theme.rcss", true},  {"/theme.rcss", true},  {"\\theme.rcss", true}, {"/\\//\\theme.rcss", true},
      {"Theme.rcss", false}, {"./theme.rcss", false}, {"fonts\\Roboto-Regular.ttf", false},
      {"", false},           {"///", false},          {"theme.rcss ", false}};
  for (const auto& [name, found] : cases) EXPECT_EQ(!FindAsset(name).empty(), found) << name;
}

TEST(AssetsTest, FileInterfaceReusesSlotsReadsAndSeeks) {
  AssetFiles files;
  const Rml::FileHandle first = files.Open("theme.rcss");
  const Rml::FileHandle second = files.Open("dialog.rml");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  // Handles count from 1, which leaves 0 free to mean that the file was not found.
  EXPECT_EQ(files.Open("missing.rml"), 0u);
  files.Close(first);
  // Closing 0 or a handle that was never given out must leave the open files alone.
  files.Close(0);
  files.Close(99);
  // The slot freed by closing the first file is used again before a new one is added.
  EXPECT_EQ(files.Open("panel.rml"), 1u);

  const Rml::FileHandle theme = files.Open("theme.rcss");
  std::vector<char> buffer(1000);
  // A read larger than the file returns what is left, here all 255 bytes, and the next read
  // returns 0 at the end.
  EXPECT_EQ(files.Read(buffer.data(), buffer.size(), theme), 255u);
  EXPECT_EQ(files.Read(buffer.data(), buffer.size(), theme), 0u);
  EXPECT_EQ(files.Length(theme), 255u);
  EXPECT_TRUE(files.Seek(theme, 0, SEEK_END));
  EXPECT_EQ(files.Tell(theme), 255u);
  // The end itself, 255, is a valid position but 256 is not; a refused seek leaves the position
  // where it was.
  EXPECT_FALSE(files.Seek(theme, 1, SEEK_END));
  EXPECT_EQ(files.Tell(theme), 255u);
  EXPECT_TRUE(files.Seek(theme, 10, SEEK_SET));
  // 10 - 11 would be -1, before the start, so the position stays at 10.
  EXPECT_FALSE(files.Seek(theme, -11, SEEK_CUR));
  EXPECT_EQ(files.Tell(theme), 10u);
  EXPECT_EQ(files.Read(buffer.data(), 1, 0), 0u);
  EXPECT_FALSE(files.Seek(42, 0, SEEK_SET));
}

}  // namespace
}  // namespace quenmark::menu

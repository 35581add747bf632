/*
 * Builds small TXU tables in memory, feeds them to ParseTxu and RebuildTxu and checks the entries,
 * statuses, messages and bytes that come back. Most tests start from the same four-entry table and
 * hand RebuildTxu a dictionary from ID to UTF-8 text. Status 0 means the table stays as it is and
 * the returned bytes are empty, 1 means new bytes were written, and 2 means the whole table was
 * refused with an error. Rebuilt bytes are read back twice, by ParseTxu and by a Python script, so
 * a mistake shared by the reader and the writer still shows.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mods/translation_mod/txu.h"
#include "txu_builder.h"

namespace quenmark::translation {
namespace {

using quenmark::testing::BuildTable;
using quenmark::testing::TableText;

std::vector<uint8_t> MenuTable() {
  return BuildTable({{100, false, u"Start"},
                     {101, false, u"Options <b>"},
                     {102, true, u"Score: %1 of %2 <icon>"},
                     {103, false, u"Price \x80"}});  // 0x80 is the euro sign in Windows-1252
}

// Decodes a table with python3's own codecs: one "id form json-text" line per entry.
std::string DecodeWithPython(const std::vector<uint8_t>& table) {
  // The process ID in the name keeps test programs running at the same time from overwriting each
  // other's table.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("quenmark_txu_" + std::to_string(::getpid()) + ".bin");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the file.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(table.data()),
                                              static_cast<std::streamsize>(table.size()));
  const std::string command = std::string(QUENMARK_PYTHON3) + " " + QUENMARK_DECODE_TXU + " " + file.string();
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
    // pclose waits for the script and gives its exit state, so the file may be removed only after
    // this. If popen fails, the output stays empty and the caller's comparison fails.
    EXPECT_EQ(::pclose(pipe), 0) << output;
  }
  std::filesystem::remove(file);
  return output;
}

TEST(Txu, ParsesNarrowAndWideTexts) {
  std::vector<TxuEntry> entries;
  std::string error;
  ASSERT_TRUE(ParseTxu(MenuTable(), entries, error)) << error;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].text, "Start");
  // The low half of the second word is the ID here: 0x64 is 100.
  EXPECT_EQ(entries[0].second_word, 0xC0DE0064u);
  EXPECT_EQ(entries[2].text, "Score: %1 of %2 <icon>");
  EXPECT_TRUE(entries[2].wide);
  EXPECT_EQ(entries[3].text, "Price €");
  // Raw bytes include the terminator: six for "Price ", one for the euro sign and one zero make 8,
  // though the sign takes three bytes in the UTF-8 text.
  EXPECT_EQ(entries[3].raw.size(), 8u);
}

TEST(Txu, RefusesMalformedTables) {
  std::vector<uint8_t> trailing = MenuTable();
  trailing.push_back(0);
  std::vector<uint8_t> odd_terminator = BuildTable({{1, true, u"ab"}});
  odd_terminator[odd_terminator.size() - 2] = 'x';  // last byte 0, the one before it not
  std::vector<uint8_t> narrow_unterminated = BuildTable({{1, false, u"ab"}});
  // The last byte of a table that ends in a narrow text is that text's single zero terminator.
  narrow_unterminated.back() = 'c';
  std::vector<uint8_t> version2 = MenuTable();
  version2[3] = 2;
  std::vector<uint8_t> long_count = MenuTable();
  long_count[0] = 200;
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {trailing, "Unaccounted bytes after TXU texts"},
      {odd_terminator, "TXU text is not terminated"},
      {narrow_unterminated, "TXU text is not terminated"},
      {BuildTable({{7, false, u"a"}, {7, false, u"b"}}), "Invalid TXU text range or duplicate ID"},
      {{1, 0, 0}, "Invalid TXU byte count"},
      {version2, "Unsupported or truncated TXU header"},
      {long_count, "Unsupported or truncated TXU header"},
      {BuildTable({{1, true, u"\xD800"}}), "Invalid UTF-16"},
  };
  for (const auto& [table, message] : cases) {
    SCOPED_TRACE(message);
    // One entry is put in beforehand to show that a failed parse leaves the caller's vector at its
    // old size.
    std::vector<TxuEntry> entries(1);
    std::string error;
    EXPECT_FALSE(ParseTxu(table, entries, error));
    EXPECT_NE(error.find(message), std::string::npos) << error;
    EXPECT_EQ(entries.size(), 1u);
    // A rebuild parses first, so it must fail with the very same message, whether or not the table
    // has an ID 1.
    const RebuildResult result = RebuildTxu(table, {{1, "x"}});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.error, error);
  }
}

// Texts are compared after decoding: "Price €" equals the stored byte 0x80, so the entry is not
// rewritten in the wide form. An unknown ID such as 999 is passed over without a rejection.
TEST(Txu, KeepsATableTheDictionaryDoesNotChange) {
  const RebuildResult same =
      RebuildTxu(MenuTable(), {{100, "Start"}, {102, "Score: %1 of %2 <icon>"}, {103, "Price €"}, {999, "x"}});
  EXPECT_EQ(same.status, 0);
  EXPECT_TRUE(same.bytes.empty());
  EXPECT_TRUE(same.rejections.empty());
  EXPECT_EQ(RebuildTxu(MenuTable(), {}).status, 0);
}

TEST(Txu, RefusesTranslationsThatChangeTagsOrArguments) {
  struct Case {
    uint32_t id;
    std::string text;
    const char* reason;  // null: replaced
  };
  // Tags and arguments must match in number and spelling but may change places, so "%2 von %1" is
  // accepted. "%10" is an argument of its own and does not stand in for "%1". The NUL case gives
  // its length, as the literal would otherwise end at the NUL, and 65536 is one character above
  // the limit.
  const Case cases[] = {
      {101, "Optionen", "Engine tags changed"},
      {101, "Optionen <b> <i>", "Engine tags changed"},
      {102, "Punkte: %1 <icon>", "Numbered arguments changed"},
      {102, "Punkte: %10 von %2 <icon>", "Numbered arguments changed"},
      {102, "<icon> %2 von %1 Punkte", nullptr},
      {100, "a\xC3", "Invalid UTF-8"},
      {100, std::string("a\0b", 3), "Text contains NUL or exceeds the text limit"},
      {100, std::string(65536, 'x'), "Text contains NUL or exceeds the text limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const RebuildResult result = RebuildTxu(MenuTable(), {{c.id, c.text}});
    if (c.reason) {
      // A refused translation is no failure of the table: with nothing else to replace, the status
      // stays 0.
      EXPECT_EQ(result.status, 0);
      ASSERT_EQ(result.rejections.size(), 1u);
      EXPECT_EQ(result.rejections[0].identifier, c.id);
      EXPECT_EQ(result.rejections[0].reason, c.reason);
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.replaced, 1u);
      EXPECT_TRUE(result.rejections.empty());
    }
  }
}

TEST(Txu, ArgumentsAndTagsAreCollectedAsWritten) {
  // An argument is a percent sign and a number that does not start with 0, so "%0", "%a" and the
  // sign in "100% " give nothing, and "%9x" gives "%9".
  EXPECT_EQ(CollectNumberedArguments("%10 %1 %0 %a 100% %9x"), (std::multiset<std::string>{"%10", "%1", "%9"}));
  EXPECT_NE(CollectNumberedArguments("%10"), CollectNumberedArguments("%1"));
  // A tag runs from the first "<" to the next ">", taking in a second "<" on the way; unclosed
  // ones are left out.
  EXPECT_EQ(CollectEngineTags("<a>x<b<c>> <open <"), (std::multiset<std::string>{"<a>", "<b<c>"}));
}

TEST(Txu, ChoosesTheNarrowFormOnlyForLatin1Texts) {
  const RebuildResult result =
      RebuildTxu(MenuTable(), {{100, "Größe"}, {101, "Optionen <b>"}, {102, "Punkte €: %1 von %2 <icon>"},
                               {103, "Preis 5 €"}});
  ASSERT_EQ(result.status, 1) << result.error;
  EXPECT_EQ(result.replaced, 4u);
  std::vector<TxuEntry> entries;
  std::string error;
  ASSERT_TRUE(ParseTxu(result.bytes, entries, error)) << error;
  EXPECT_FALSE(entries[0].wide);
  // The length counts characters, not UTF-8 bytes, of which "Größe" has seven.
  EXPECT_EQ(entries[0].length, 5u);
  EXPECT_FALSE(entries[1].wide);
  EXPECT_TRUE(entries[2].wide);
  EXPECT_TRUE(entries[3].wide);  // the euro sign turns a narrow entry wide
  EXPECT_EQ(entries[3].second_word, 0xC0DE0067u);
  EXPECT_EQ(DecodeWithPython(result.bytes),
            "100 narrow \"Größe\"\n"
            "101 narrow \"Optionen <b>\"\n"
            "102 wide \"Punkte €: %1 von %2 <icon>\"\n"
            "103 wide \"Preis 5 €\"\n");
}

TEST(Txu, RefusesATableThatWouldPassTheByteLimitKeepingItsRejections) {
  // 127 wide texts of 65535 units and one narrow one: just under 16 MiB; the
  // narrow one turning wide passes the limit.
  std::vector<TableText> texts;
  // With its terminator a wide text takes 65536 * 2 bytes, or 128 KiB. 127 of them and the 64 KiB
  // narrow one stay below 16 MiB; 128 wide ones fill it exactly, and the headers go beyond.
  for (uint32_t id = 1; id <= 127; ++id) texts.push_back({id, true, std::u16string(65535, u'w')});
  texts.push_back({500, false, std::u16string(65535, u'n')});
  const std::vector<uint8_t> table = BuildTable(texts);
  ASSERT_LE(table.size(), kMaxTxuBytes);
  std::string wide_translation;
  for (int i = 0; i < 65535; ++i) wide_translation += "€";
  const RebuildResult result = RebuildTxu(table, {{1, "<tag>"}, {500, wide_translation}});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.error, "Translated TXU exceeds the byte limit");
  // The text for ID 500 was acceptable by itself, but nothing counts as replaced once the table is
  // refused.
  EXPECT_EQ(result.replaced, 0u);
  EXPECT_TRUE(result.bytes.empty());
  ASSERT_EQ(result.rejections.size(), 1u);
  EXPECT_EQ(result.rejections[0].reason, "Engine tags changed");
}

}  // namespace
}  // namespace quenmark::translation

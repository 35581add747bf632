// The content store: the package test, the two display-name decoders, content
// folder names, listings, and copies into the tree that never overwrite.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "dlc/content_tree.h"
#include "dlc/guarded_copy.h"
#include "dlc/package_file.h"
#include "dlc_files.h"

namespace quenmark::dlc {
namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
using testing::ScratchFolder;
using testing::WriteBytes;
using testing::WriteText;

// The bytes after the magic are zero. size must be at least the length of magic, because the copy
// does not check for room.
Bytes FileOf(std::string_view magic, std::size_t size) {
  Bytes bytes(size, 0);
  std::copy(magic.begin(), magic.end(), bytes.begin());
  return bytes;
}

// The sizes 835 and 836 lie on either side of the limit. The last two cases are large enough and
// fail on the magic alone: its fourth byte must be a blank after CON, and the letter case counts.
TEST(DlcPackageFile, PackageTestNeedsMagicAndMoreThan835Bytes) {
  ScratchFolder folder;
  const struct {
    const char* magic;
    std::size_t size;
    bool package;
  } cases[] = {{"CON ", 835, false}, {"CON ", 836, true}, {"LIVE", 836, true},
               {"PIRS", 5000, true}, {"CON_", 5000, false}, {"con ", 5000, false}};
  for (const auto& c : cases) {
    const fs::path file = folder.path / (std::string(c.magic) + std::to_string(c.size));
    WriteBytes(file, FileOf(c.magic, c.size));
    EXPECT_EQ(IsStfsPackage(file), c.package) << c.magic << " " << c.size;
  }
  EXPECT_FALSE(IsStfsPackage(folder.path)) << "a folder";
  EXPECT_FALSE(IsStfsPackage(folder.path / "missing"));
}

// A package file whose display name at byte 1041 holds these units.
Bytes WithName(std::initializer_list<std::uint16_t> units) {
  Bytes bytes = FileOf("CON ", 2000);
  std::size_t at = 1041;
  for (std::uint16_t unit : units) {
    // Units are stored with the high byte first, so 'P' becomes 00 50. The zero bytes that follow
    // the last unit end the name.
    bytes[at++] = static_cast<std::uint8_t>(unit >> 8);
    bytes[at++] = static_cast<std::uint8_t>(unit);
  }
  return bytes;
}

// The lenient decoder, DisplayNameToUtf8, keeps trailing blanks and puts U+FFFD in place of a lone
// surrogate. The strict one, ReadPackageDisplayName, drops the blanks and gives an empty name as
// soon as a surrogate stands alone. Both stop at the first zero unit and join a pair: D83D DE00 is
// U+1F600, four bytes in UTF-8.
TEST(DlcPackageFile, LenientAndStrictDisplayNames) {
  ScratchFolder folder;
  const struct {
    const char* what;
    std::initializer_list<std::uint16_t> units;
    std::string lenient;
    std::string strict;
  } cases[] = {
      {"trailing blanks", {'P', 'a', 'c', 'k', ' ', ' '}, "Pack  ", "Pack"},
      {"a pair", {'A', 0xD83D, 0xDE00}, "A\xF0\x9F\x98\x80", "A\xF0\x9F\x98\x80"},
      {"lone low surrogate", {'A', 0xDC00, 'B'}, "A\xEF\xBF\xBD" "B", ""},
      {"high surrogate before a letter", {0xD800, 'B'}, "\xEF\xBF\xBD" "B", ""},
      {"high surrogate last", {'A', 0xD800}, "A\xEF\xBF\xBD", ""},
      {"text after the terminator", {'A', 0, 'B'}, "A", "A"},
  };
  for (const auto& c : cases) {
    const Bytes bytes = WithName(c.units);
    EXPECT_EQ(DisplayNameToUtf8(bytes.data() + 1041), c.lenient) << c.what;
    const fs::path file = folder.path / "name.con";
    WriteBytes(file, bytes);
    EXPECT_EQ(ReadPackageDisplayName(file), c.strict) << c.what;
  }
  // The name field of 64 units takes 128 bytes from offset 1041 and so needs a file of 1169 bytes;
  // this one ends 69 bytes earlier. The zero unit at the field's start does not help, because the
  // field is read whole.
  WriteBytes(folder.path / "short.con", FileOf("CON ", 1100));
  EXPECT_EQ(ReadPackageDisplayName(folder.path / "short.con"), "") << "64 units cannot be read";
}

TEST(DlcPackageFile, SavedHeaderIsValidOnlyWithAll328Bytes) {
  ScratchFolder folder;
  WriteBytes(folder.path / "short.header", Bytes(327, 1));
  // A file longer than the header is accepted, and offset 327 is the last of the 328 bytes that
  // count.
  WriteBytes(folder.path / "whole.header", Bytes(400, 1));
  EXPECT_FALSE(ReadSavedHeader(folder.path / "short.header").valid);
  EXPECT_FALSE(ReadSavedHeader(folder.path / "missing.header").valid);
  const SavedHeader whole = ReadSavedHeader(folder.path / "whole.header");
  EXPECT_TRUE(whole.valid);
  EXPECT_EQ(whole.bytes[327], 1);
}

// length is the number of leading bytes that remain. With a limit of 42 bytes, 38 letters, ". ."
// and a three-byte character make 44: the cut would split the character, so it moves back to 41,
// and trimming the dots and the space leaves 38. A name within the limit is not trimmed, so 40
// letters and a space keep all 41 bytes.
TEST(DlcContentTree, ContentFolderNameCutsAtACharacterBoundary) {
  const std::string two_byte = "\xC3\xA9";
  const std::string three_byte = "\xE2\x82\xAC";
  const struct {
    std::string name;
    std::size_t length;
  } cases[] = {{"pack.con", 8},
               {std::string(42, 'a'), 42},
               {std::string(50, 'a'), 42},
               {std::string(41, 'a') + two_byte, 41},        // 43 bytes, the character at 41-42
               {std::string(40, 'a') + three_byte + "bb", 40},  // 45 bytes, the character at 41-43
               // What the cut leaves at its end in spaces and dots goes; a shorter name is whole.
               {std::string(39, 'a') + " " + three_byte + "bb", 39},
               {std::string(38, 'a') + ". ." + three_byte, 38},
               {std::string(40, 'a') + " ", 41},
               {std::string(42, '.') + "b", 42}};  // nothing but dots: kept as cut
  for (const auto& c : cases) {
    EXPECT_EQ(ContentFolderName(c.name), c.name.substr(0, c.length)) << c.name.size() << " bytes";
  }
}

TEST(DlcContentTree, EmptyContentRootIsRefused) {
  // The content root is shared by the whole process. This test leaves it empty, and DlcStore sets
  // it again before each of its own tests, so neither depends on which runs first.
  SetContentRoot({});
  EXPECT_THROW((void)DlcFolder(), std::logic_error);
  try {
    (void)ContentRoot();
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Content root was not initialized by the application");
  }
  // Headers lie outside the content they describe: the last folder of the path, 00000002, is
  // repeated below a Headers folder beside it, and .header is added to the package's full name.
  EXPECT_EQ(HeaderPath("/r/0000000000000000/4A3C91B2/00000002", "pack.con"),
            fs::path("/r/0000000000000000/4A3C91B2/Headers/00000002/pack.con.header"));
}

// A content root of its own for each test.
struct DlcStore : ::testing::Test {
  ScratchFolder root;
  // Must come before the first call to Dlc(), which throws while the root is empty. The user
  // folder is merely named here and not created, so a test can check that an install did not touch
  // it.
  void SetUp() override { SetContentRoot(root.path / "user"); }
  fs::path Dlc() const { return DlcFolder(); }
};

TEST_F(DlcStore, ListsInstalledAndStagedItemsByName) {
  WriteText(Dlc() / "zeta" / "file.bin", "z");
  WriteText(Dlc() / "alpha" / "file.bin", "a");
  Bytes header(328, 0);
  // The display name starts at offset 8 in units of two bytes with the high byte first, so offset
  // 8 stays zero and the letter goes to 9.
  header[8 + 1] = 'M';  // display name "M"
  WriteBytes(HeaderPath(Dlc(), "zeta"), header);
  const std::vector<ContentItem> installed = ListInstalled();
  ASSERT_EQ(installed.size(), 2u);
  // The order follows the name shown, not the folder's: zeta is shown as M and comes before alpha,
  // since capitals sort ahead of small letters. Beta before a.con below is the same rule.
  EXPECT_EQ(installed[0].name, "M");
  EXPECT_EQ(installed[1].name, "alpha") << "no header: the folder's name";
  EXPECT_FALSE(installed[0].staged);

  const fs::path staging = root.path / "stage";
  WriteBytes(staging / "b.con", testing::Package(u"Beta"));
  // Lies in a sub-folder to show that the staging folder is searched in depth.
  WriteBytes(staging / "sub" / "a.con", testing::Package(u""));
  WriteText(staging / "notes.txt", "not a package");
  std::vector<ContentItem> staged = ListStaged(staging);
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[0].name, "Beta");
  EXPECT_EQ(staged[1].name, "a.con") << "an empty display name: the file's name";
  EXPECT_TRUE(staged[0].staged);

  WriteText(Dlc() / "b.con" / "pack.txt", "x");
  EXPECT_EQ(ListStaged(staging).size(), 2u) << "still listed without a header";
  // The folder alone did not count as an install. With the header added both halves are there, and
  // b.con leaves the staged list.
  WriteBytes(HeaderPath(Dlc(), "b.con"), Bytes(328, 0));
  staged = ListStaged(staging);
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].name, "a.con");
}

TEST_F(DlcStore, ExtractedFolderInstallsOnceAndReportsAConflictAfterAChange) {
  const fs::path source = root.path / "Extras";
  // The title and content type levels of the chosen folder are recognised and not copied as such:
  // one and two become content folders directly below the DLC folder.
  WriteText(source / "4A3C91B2" / "00000002" / "one" / "a.bin", "one");
  WriteText(source / "4A3C91B2" / "00000002" / "two" / "deep" / "b.bin", "two");
  std::string error;
  ASSERT_EQ(InstallFolder(source, "", error), 0) << error << " (no packages: staging is not needed)";
  EXPECT_EQ(testing::ReadText(Dlc() / "one" / "a.bin"), "one");
  EXPECT_EQ(testing::ReadText(Dlc() / "two" / "deep" / "b.bin"), "two");

  // Comparing the write time shows what equal content cannot: that the second install left the
  // file alone instead of replacing it with the same bytes.
  const fs::file_time_type written = fs::last_write_time(Dlc() / "one" / "a.bin");
  EXPECT_EQ(InstallFolder(source, "", error), 0) << error;
  EXPECT_EQ(fs::last_write_time(Dlc() / "one" / "a.bin"), written) << "an identical file is not written again";

  WriteText(source / "4A3C91B2" / "00000002" / "one" / "a.bin", "changed");
  EXPECT_EQ(InstallFolder(source, "", error), -1);
  EXPECT_EQ(error, "DLC conflict: " + (source / "4A3C91B2" / "00000002" / "one" / "a.bin").string() + " / " +
                       (Dlc() / "one" / "a.bin").string() + ". Both copies preserved.");
  EXPECT_EQ(testing::ReadText(Dlc() / "one" / "a.bin"), "one");
  EXPECT_EQ(testing::ReadText(source / "4A3C91B2" / "00000002" / "one" / "a.bin"), "changed");

  const fs::path loose = root.path / "Loose";
  WriteText(loose / "4A3C91B2" / "00000002" / "c.bin", "c");
  // The trailing separator gives the path an empty last part, and the content folder must still be
  // called Loose.
  EXPECT_EQ(InstallFolder(loose / "", "", error), 0) << error;
  EXPECT_EQ(testing::ReadText(Dlc() / "Loose" / "c.bin"), "c") << "files only: a folder named after the choice";
}

// A refused link fails the install, which then takes away what it made (in
// whatever order the folder lists its entries), never a file that was there.
TEST_F(DlcStore, SymbolicLinksAreRefusedAndTheFailedInstallLeavesNothingOfItsOwn) {
  WriteText(root.path / "outside.bin", "secret");
  // The link lies two levels down among ordinary files and folders, so part of the copy may be
  // done before it is met, and the install has something to take back.
  const auto source_with_link = [&](const fs::path& source) {
    WriteText(source / "a.bin", "a");
    WriteText(source / "b" / "c.bin", "c");
    fs::create_directories(source / "sub" / "deeper");
    fs::create_symlink(root.path / "outside.bin", source / "sub" / "deeper" / "z-link.bin");
  };
  std::string error;
  source_with_link(root.path / "Fresh");
  EXPECT_EQ(InstallFolder(root.path / "Fresh", "", error), -1);
  EXPECT_EQ(error, "DLC copy refuses symbolic links.");
  EXPECT_FALSE(fs::exists(Dlc() / "Fresh")) << "listed as installed otherwise";
  // Into a folder that holds an earlier install: its files stay, also the
  // one the failed install found identical.
  const fs::path earlier = root.path / "Earlier";
  source_with_link(earlier);
  WriteText(Dlc() / "Earlier" / "a.bin", "a");
  WriteText(Dlc() / "Earlier" / "old.bin", "old");
  EXPECT_EQ(InstallFolder(earlier, "", error), -1);
  std::vector<std::string> left;
  // The walk lists folders as well as files, so an empty b or sub left behind by the failed
  // install would show up in the comparison.
  for (const auto& entry : fs::recursive_directory_iterator(Dlc() / "Earlier")) {
    left.push_back(fs::relative(entry.path(), Dlc() / "Earlier").string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.bin", "old.bin"}));
  EXPECT_EQ(testing::ReadText(Dlc() / "Earlier" / "a.bin"), "a");
  // Packages: none of a failed install is staged.
  const fs::path packs = root.path / "Packs";
  WriteBytes(packs / "a.con", testing::Package(u"A"));
  WriteBytes(packs / "sub" / "b.con", testing::Package(u"B"));
  const fs::path staging = root.path / "data" / "dlc";
  // Staging drops the sub-folders, so both packages aim straight at this folder and a.con meets a
  // file with other content. b.con may have been staged before that, in which case it has to be
  // removed again.
  WriteText(staging / "a.con", "another package of this name");
  EXPECT_EQ(InstallFolder(packs, staging, error), -1);
  EXPECT_EQ(error.rfind("DLC conflict: ", 0), 0u) << error;
  EXPECT_FALSE(fs::exists(staging / "b.con"));
  EXPECT_EQ(testing::ReadText(staging / "a.con"), "another package of this name");

  const fs::path source = root.path / "Linked";
  WriteText(source / "a.bin", "a");
  fs::create_directories(Dlc() / "Linked");
  // A copy that followed this link would write outside the content tree, into outside.bin; the
  // last check reads that file to show it did not.
  fs::create_symlink(root.path / "outside.bin", Dlc() / "Linked" / "b.bin");
  EXPECT_FALSE(CopyDlcFile(source / "a.bin", Dlc() / "Linked" / "b.bin", error)) << "nor a link as destination";
  EXPECT_EQ(error, "DLC copy refuses symbolic links.");
  EXPECT_EQ(testing::ReadText(root.path / "outside.bin"), "secret");
}

TEST_F(DlcStore, PackagesAreStagedFlatOnlyWhenStagingIsEnabled) {
  const fs::path source = root.path / "Chosen";
  WriteBytes(source / "a.con", testing::Package(u"A"));
  WriteBytes(source / "sub" / "b.con", testing::Package(u"B"));
  WriteText(source / "readme.txt", "not installed");
  std::string error;
  // An empty staging path means that staging is off. A folder of packages cannot be installed
  // then, while a folder of extracted content does not need it.
  EXPECT_EQ(InstallFolder(source, "", error), -1);
  EXPECT_EQ(error, "DLC package staging is disabled in the active configuration.");
  const fs::path staging = root.path / "data" / "dlc";
  // The result is the number of packages staged. Extracted content gives 0 and a failure -1 with
  // its text in error, so 0 is a success too.
  EXPECT_EQ(InstallFolder(source, staging, error), 2) << error;
  EXPECT_TRUE(IsStfsPackage(staging / "a.con"));
  EXPECT_TRUE(IsStfsPackage(staging / "b.con"));
  EXPECT_FALSE(fs::exists(staging / "readme.txt"));
  EXPECT_FALSE(fs::exists(Dlc())) << "packages wait for the next start";

  EXPECT_EQ(InstallFolder(root.path / "missing", staging, error), -1);
  EXPECT_EQ(error, "Source is not a folder: " + (root.path / "missing").string());
}

TEST_F(DlcStore, MirrorLeavesPackagesOutAndTurnsErrorsIntoText) {
  const fs::path source = root.path / "0000000000000000";
  WriteText(source / "4A3C91B2" / "00000001" / "save.bin", "save");
  // The package is skipped without an error: the mirror still reports success, and installing the
  // package is left to another step.
  WriteBytes(source / "4A3C91B2" / "00000002" / "p.con", testing::Package());
  std::string error;
  ASSERT_TRUE(MirrorFolder(source, root.path / "mirror", error)) << error;
  EXPECT_EQ(testing::ReadText(root.path / "mirror" / "4A3C91B2" / "00000001" / "save.bin"), "save");
  EXPECT_FALSE(fs::exists(root.path / "mirror" / "4A3C91B2" / "00000002" / "p.con"));
  WriteText(root.path / "blocked", "a file where the folder goes");
  // A folder cannot be created where a plain file stands. The failure comes back as false with a
  // text that names the destination, so a caller needs no handler for exceptions here.
  EXPECT_FALSE(MirrorFolder(source, root.path / "blocked", error));
  EXPECT_EQ(error, "Failed to create destination: " + (root.path / "blocked").string());
}

}  // namespace
}  // namespace quenmark::dlc

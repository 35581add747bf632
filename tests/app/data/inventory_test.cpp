/*
 * Checks how planned migration sources are turned into a list of files and folders to copy. Tests
 * fill an old tree, describe it with SourceRecord and run Scan, which returns the entries and
 * leaves the passed-over paths in skipped_. Entries follow the order of the sources; within a
 * source each folder comes before its content, and names are sorted. A file entry carries size and
 * fingerprint, a folder entry does not. Links, special files and misplaced guest entries fail the
 * whole scan.
 */
#include "data/inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "data/fingerprint.h"
#include "data/journal.h"
#include "test_folder.h"

namespace quenmark::data {
namespace {

using nlohmann::json;
using testing::FailureOf;
using testing::TestFolder;
using testing::WriteFile;

// Creates the data folder but not old_, so each test decides what the old location holds, or
// whether it exists at all.
class InventoryTest : public ::testing::Test {
 protected:
  InventoryTest() { std::filesystem::create_directories(data_); }
  json Scan(const json& sources) {
    // Starts from an empty array each time, so skipped paths of an earlier scan cannot be mistaken
    // for those of this one.
    skipped_ = json::array();
    return InventorySources(sources, data_, skipped_);
  }
  // Size and hash are taken from the file on disk at the time of the call, so the file must exist
  // and still have the content that was scanned.
  json FileEntry(const std::filesystem::path& from, const std::string& to) {
    return {{"from", from.string()},
            {"to", to},
            {"directory", false},
            {"size", std::filesystem::file_size(from)},
            {"hash", FingerprintFile(from)}};
  }
  json FolderEntry(const std::filesystem::path& from, const std::string& to) {
    return {{"from", from.string()}, {"to", to}, {"directory", true}};
  }
  // Has to stay ahead of data_ and old_, because members are initialised in declaration order and
  // both are built from it.
  TestFolder folder_;
  std::filesystem::path data_ = folder_ / "data";
  std::filesystem::path old_ = folder_ / "old";
  json skipped_;
};

TEST_F(InventoryTest, GuestRootKeepsOnlyGuestFoldersAndRecordsTheRest) {
  WriteFile(old_ / "0123456789ABCDEF/save.dat", "save");
  WriteFile(old_ / "0123456789ABCDEF/.stfs_stage/partial", "x");
  // An empty folder still gets an entry of its own.
  std::filesystem::create_directories(old_ / "0A1B2C3D");
  WriteFile(old_ / "achievements/list.bin", "");
  WriteFile(old_ / "notes.txt", "notes");
  WriteFile(old_ / "Cache/blob", "blob");

  const json inventory = Scan(json::array({SourceRecord("guest", old_, "")}));
  // Guest folders land below user/ although the record's own target is empty. Names sort by code
  // unit, so "01..." precedes "0A..." and both precede "achievements".
  const json expected = json::array({
      FolderEntry(old_ / "0123456789ABCDEF", "user/0123456789ABCDEF"),
      FileEntry(old_ / "0123456789ABCDEF/save.dat", "user/0123456789ABCDEF/save.dat"),
      FolderEntry(old_ / "0A1B2C3D", "user/0A1B2C3D"),
      FolderEntry(old_ / "achievements", "user/achievements"),
      FileEntry(old_ / "achievements/list.bin", "user/achievements/list.bin"),
  });
  EXPECT_EQ(inventory, expected);
  EXPECT_EQ(inventory[4]["size"], 0);
  // The expected entries above use FingerprintFile themselves and would agree with any algorithm.
  // This fixed text pins the digest.
  EXPECT_EQ(inventory[4]["hash"], "99aa06d3014798d86001c324468d497f");  // zero bytes
  // A skipped folder is recorded once, as a whole; the files inside it are not listed.
  EXPECT_EQ(skipped_, json::array({(old_ / "0123456789ABCDEF/.stfs_stage").string(), (old_ / "Cache").string(),
                                   (old_ / "notes.txt").string()}));
  EXPECT_EQ(Scan(json::array({SourceRecord("guest", old_, "")})), inventory);  // deterministic
}

TEST(IsGuestEntry, HexadecimalNamesOfSixteenOrEightDigitsAndAchievements) {
  for (const char* name : {"0123456789abcdef", "0123456789ABCDEF", "0a1B2c3D", "achievements"}) {
    EXPECT_TRUE(IsGuestEntry(std::filesystem::path("/old") / name)) << name;
  }
  // The numbers of digits rejected here are 15 and 17. The others fail through a capital A, the
  // letter G, an extension or an empty name.
  for (const char* name : {"Achievements", "0123456789abcde", "0123456789abcdefa", "0A1B2C3G", "0A1B2C3D.bin", ""}) {
    EXPECT_FALSE(IsGuestEntry(std::filesystem::path("/old") / name)) << name;
  }
}

TEST_F(InventoryTest, GuestEntriesMustBeRealFolders) {
  std::filesystem::create_directories(folder_ / "elsewhere");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  // Both entries have a valid guest name but are not real folders. Unlike notes.txt above, they
  // are not skipped but end the scan.
  const Case cases[] = {
      {"file", [](const std::filesystem::path& p) { WriteFile(p, "x"); }},
      {"link to a folder",
       [this](const std::filesystem::path& p) { std::filesystem::create_directory_symlink(folder_ / "elsewhere", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the same name for a different kind of entry, so the old folder is rebuilt
    // before every round.
    std::filesystem::remove_all(old_);
    std::filesystem::create_directories(old_);
    c.make(old_ / "0A1B2C3D");
    EXPECT_EQ(FailureOf([&] { Scan(json::array({SourceRecord("guest", old_, "")})); }),
              "Expected guest directory: " + (old_ / "0A1B2C3D").string());
  }
}

TEST_F(InventoryTest, StageFoldersAreSkippedExceptInMods) {
  WriteFile(old_ / "dlc/pack/.stfs_stage/part", "p");
  WriteFile(old_ / "dlc/pack/content.bin", "c");
  WriteFile(old_ / "mods/.stfs_stage/kept", "k");

  const json dlc = Scan(json::array({SourceRecord("dlc", old_ / "dlc", "dlc")}));
  EXPECT_EQ(dlc, json::array({FolderEntry(old_ / "dlc", "dlc"), FolderEntry(old_ / "dlc/pack", "dlc/pack"),
                              FileEntry(old_ / "dlc/pack/content.bin", "dlc/pack/content.bin")}));
  EXPECT_EQ(skipped_, json::array({(old_ / "dlc/pack/.stfs_stage").string()}));

  // Inside mods the stage name has no special meaning, so the folder and its file are copied like
  // the rest.
  const json mods = Scan(json::array({SourceRecord("mods", old_ / "mods", "mods")}));
  EXPECT_EQ(mods, json::array({FolderEntry(old_ / "mods", "mods"), FolderEntry(old_ / "mods/.stfs_stage", "mods/.stfs_stage"),
                               FileEntry(old_ / "mods/.stfs_stage/kept", "mods/.stfs_stage/kept")}));
  EXPECT_TRUE(skipped_.empty());
}

TEST_F(InventoryTest, SourcesInPlannedOrderAndNamesInCodeUnitOrder) {
  // U+FFFD sorts after U+1F600 by UTF-16 code units (a surrogate pair starts at 0xD83D),
  // though its UTF-8 bytes sort first.
  const std::string replacement = "\xef\xbf\xbd";
  const std::string emoji = "\xf0\x9f\x98\x80";
  // "B", "_" and "a" are 0x42, 0x5f and 0x61, so the capital comes first; a comparison that
  // ignores case would put "a" ahead of "B".
  for (const std::string& name : {std::string("a"), std::string("B"), std::string("_"), replacement, emoji}) {
    WriteFile(old_ / "logs" / name, name);
  }
  WriteFile(old_ / "quenmark.toml", "x = 1\n");
  std::filesystem::create_directories(old_ / "empty");

  // The sources are deliberately not in alphabetical order. The missing dlc folder adds no entry
  // and causes no failure, while the empty mods folder still yields its own entry.
  const json inventory = Scan(json::array({SourceRecord("config", old_ / "quenmark.toml", "quenmark.toml"),
                                           SourceRecord("logs", old_ / "logs", "logs/legacy/install"),
                                           SourceRecord("dlc", old_ / "missing", "dlc"),
                                           SourceRecord("mods", old_ / "empty", "mods")}));
  std::vector<std::string> order;
  for (const json& entry : inventory) order.push_back(entry["to"]);
  EXPECT_EQ(order, (std::vector<std::string>{"quenmark.toml", "logs/legacy/install", "logs/legacy/install/B",
                                             "logs/legacy/install/_", "logs/legacy/install/a",
                                             "logs/legacy/install/" + emoji, "logs/legacy/install/" + replacement,
                                             "mods"}));
}

TEST_F(InventoryTest, RefusesWhatItCannotCopyFaithfully) {
  WriteFile(old_ / "mods/real.txt", "r");
  // The link points to a file in the same folder, and is refused all the same.
  std::filesystem::create_symlink(old_ / "mods/real.txt", old_ / "mods/link.txt");
  EXPECT_EQ(FailureOf([&] { Scan(json::array({SourceRecord("mods", old_ / "mods", "mods")})); }),
            "Migration refuses link: " + (old_ / "mods/link.txt").string());

  WriteFile(old_ / "logs/a.log", "a");
  // Opening a pipe for reading would wait for a writer, so its type has to be recognised before
  // any attempt to read it.
  ASSERT_EQ(::mkfifo((old_ / "logs/pipe").c_str(), 0600), 0);
  EXPECT_EQ(FailureOf([&] { Scan(json::array({SourceRecord("logs", old_ / "logs", "logs")})); }),
            "Migration refuses unsupported file: " + (old_ / "logs/pipe").string());

  json not_a_list = json::object();
  // The skipped list must be an array or null. An object is rejected even though there are no
  // sources and nothing to record.
  EXPECT_THROW(InventorySources(json::array(), data_, not_a_list), json::type_error);
  // A null value is accepted and becomes an empty array.
  json absent;
  EXPECT_EQ(InventorySources(json::array(), data_, absent), json::array());
  EXPECT_EQ(absent, json::array());
}

}  // namespace
}  // namespace quenmark::data

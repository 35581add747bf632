/*
 * Checks the rules a migration source must pass before it is used: where its destination may lie,
 * when it is skipped and which kinds are accepted. The fixture runs CheckMigrationSource on single
 * records against a data folder in a scratch folder. A refusal arrives as an exception whose text
 * FailureOf returns, while a source with nothing to do comes back with skip set.
 */
#include "data/sources.h"

#include <gtest/gtest.h>

#include "data/journal.h"
#include "test_folder.h"

namespace quenmark::data {
namespace {

using testing::FailureOf;
using testing::TestFolder;
using testing::WriteFile;

TEST(InventoryDestination, RelativeTextsWithoutDotElements) {
  EXPECT_EQ(InventoryDestination("/data", ""), "/data");
  EXPECT_EQ(InventoryDestination("/data", "mods/pt-br"), "/data/mods/pt-br");
  EXPECT_EQ(InventoryDestination("/data", "logs/legacy/install"), "/data/logs/legacy/install");
  // Dot elements are refused wherever they stand, even where the path would stay inside the data
  // folder, as mods/./x does.
  for (const char* invalid : {"../mods", "mods/./x", "mods/.."}) {
    EXPECT_EQ(FailureOf([&] { InventoryDestination("/data", invalid); }), "Invalid migration inventory destination")
        << invalid;
  }
  // A drive without a slash counts as rooted too, and gets the same message as a leading slash.
  for (const char* rooted : {"C:mods", "/mods"}) {
    EXPECT_EQ(FailureOf([&] { InventoryDestination("/data", rooted); }), "Absolute destination in migration inventory")
        << rooted;
  }
}

class SourceChecks : public ::testing::Test {
 protected:
  SourceChecks() { std::filesystem::create_directories(data_); }
  CheckedSource Check(const std::string& kind, const std::filesystem::path& from, const std::string& to) {
    return CheckMigrationSource(SourceRecord(kind, from, to), data_);
  }
  TestFolder folder_;
  // Must stay declared after folder_, because members are initialized in declaration order and
  // this one is built from it.
  std::filesystem::path data_ = folder_ / "data";
};

TEST_F(SourceChecks, SameFolderOrAbsentSourceAddsNothing) {
  // The source is already its own destination, so it is skipped before the overlap check could
  // refuse it.
  EXPECT_TRUE(Check("logs", data_ / "logs", "logs").skip);
  EXPECT_TRUE(Check("guest", data_, "").skip);
  EXPECT_TRUE(Check("dlc", folder_ / "old/dlc", "dlc").skip);
  EXPECT_TRUE(Check("unheard-of", folder_ / "old/none", "x").skip);  // the kind is read only for a present source
}

TEST_F(SourceChecks, NestingEndsAreRefused) {
  // Both directions are tried: a source inside its destination, then a source that contains it.
  std::filesystem::create_directories(data_ / "mods/inner");
  EXPECT_EQ(FailureOf([&] { Check("mods", data_ / "mods/inner", "mods"); }),
            "Migration source and destination overlap: " + (data_ / "mods/inner").string() + " / " +
                (data_ / "mods").string());
  EXPECT_EQ(FailureOf([&] { Check("mods", folder_.path(), "mods"); }),
            "Migration source and destination overlap: " + folder_.path().string() + " / " + (data_ / "mods").string());
}

TEST_F(SourceChecks, KindsAndGuestRoots) {
  std::filesystem::create_directories(folder_ / "old/dlc");
  WriteFile(folder_ / "old/quenmark.toml", "a = 1\n");
  CheckedSource dlc = Check("dlc", folder_ / "old/./dlc", "dlc");
  EXPECT_FALSE(dlc.skip);
  EXPECT_EQ(dlc.kind, "dlc");
  EXPECT_EQ(dlc.from, folder_ / "old/dlc");
  EXPECT_EQ(dlc.to, data_ / "dlc");
  EXPECT_EQ(dlc.destination, "dlc");
  // An empty destination means the data folder itself for a guest root; the config kind below
  // refuses it.
  EXPECT_EQ(Check("guest", folder_ / "old", "").to, data_);
  EXPECT_EQ(FailureOf([&] { Check("guest", folder_ / "old/quenmark.toml", ""); }),
            "Legacy guest root is not a directory: " + (folder_ / "old/quenmark.toml").string());
  EXPECT_EQ(FailureOf([&] { Check("saves", folder_ / "old/dlc", "saves"); }), "Unknown migration source kind");
  EXPECT_EQ(Check("config", folder_ / "old/quenmark.toml", "quenmark.toml").destination, "quenmark.toml");
  EXPECT_EQ(FailureOf([&] { Check("config", folder_ / "old/quenmark.toml", ""); }),
            "Empty path or embedded NUL in migration");
}

}  // namespace
}  // namespace quenmark::data

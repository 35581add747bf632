/*
 * Runs journalled transfers of legacy folders into a data folder, on real files in a scratch
 * folder. The fixture sends each stage report to reports_ and then to an optional fault_ hook, so
 * a test can check the order of the stages, or throw or edit files at one exact point. Start opens
 * a new transaction on journal_, and OnDisk rereads the saved state so that memory and disk can be
 * compared. A run that fails can leave its transaction open, so tests with several cases rebuild
 * the folders and reread the journal before each case.
 */
#include "data/transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <vector>

#include "data/fingerprint.h"
#include "data/journal.h"
#include "test_folder.h"

namespace quenmark::data {
namespace {

using nlohmann::json;
using testing::FailureOf;
using testing::ReadFile;
using testing::TestFolder;
using testing::WriteFile;

// An inode number tells a file left in place from an equal one put there later, which comparing
// contents can't do. A failed stat is reported without stopping the test, and the zeroed struct
// then gives 0.
std::uintmax_t InodeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// Directory iteration has no fixed order, so the names are sorted before they are compared with a
// literal list. Subfolders are listed by name but not entered.
std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The order of the members matters: folder_ comes first because the paths below are built from it,
// and being destroyed last it removes the tree after the other members are gone.
class TransferTest : public ::testing::Test {
 protected:
  // Creating the journal folder also creates the data folder around it. The old folder is left
  // out, so a source is missing until a test writes it.
  TransferTest() {
    std::filesystem::create_directories(jdir_);
    journal_ = ReadMigrationJournal(jdir_, data_);
    paths_.data_root = data_;
    // The report is stored before the hook runs, so a stage whose hook throws is still listed.
    // fault_ is looked up at each report, which lets a test set or clear it after construction,
    // and lets direct calls of RunTransaction with options_ use it too.
    options_.observer = [this](const std::string& stage, const std::filesystem::path& path) {
      reports_.emplace_back(stage, path);
      if (fault_) fault_(stage, path);
    };
  }
  // Records and runs a transaction as the data-folder preparation does.
  void Start(const json& sources, const std::filesystem::path& configuration = {},
             const std::string& fingerprint = "") {
    const json none = json::array();
    const json request = {{"guest_cli", ""}, {"guest_env", ""}, {"pending", ""}};
    // The run changes journal_ itself: after a commit the first test finds it equal to the state
    // on disk.
    StartTransaction(TransactionSetup{sources, data_, configuration, fingerprint, journal_, folder_ / "install",
                                      paths_, none, request, jdir_, options_});
  }
  json OnDisk() { return ReadMigrationJournal(jdir_, data_); }

  TestFolder folder_;
  std::filesystem::path data_ = folder_ / "data";
  std::filesystem::path jdir_ = data_ / kMigrationFolderName;
  std::filesystem::path old_ = folder_ / "old";
  Paths paths_;
  BootstrapOptions options_;
  json journal_;
  std::vector<std::pair<std::string, std::filesystem::path>> reports_;
  // Runs inside the transfer. Throwing from it plays an interruption, and editing files plays
  // another program at work during the run.
  std::function<void(const std::string&, const std::filesystem::path&)> fault_;
};

TEST_F(TransferTest, CommitsTwoFilesInTheReportedOrder) {
  WriteFile(old_ / "logs/a.log", "first");
  WriteFile(old_ / "logs/b.log", "");  // an empty file is moved like any other
  const json sources = json::array({SourceRecord("logs", old_ / "logs", "logs/legacy/install")});
  Start(sources);

  const std::filesystem::path to = data_ / "logs/legacy/install";
  // Both files are staged before anything is published, and the folder is published before the
  // files in it. Staging reports name the source path, publishing reports the destination, and the
  // steps for the whole run name the data folder.
  const std::vector<std::pair<std::string, std::filesystem::path>> expected = {
      {"inventoried", data_},        {"staged", old_ / "logs/a.log"}, {"staged", old_ / "logs/b.log"},
      {"publishing", to},            {"published", to},               {"publishing", to / "a.log"},
      {"published", to / "a.log"},   {"publishing", to / "b.log"},    {"published", to / "b.log"},
      {"verified", data_},           {"committed", data_}};
  EXPECT_EQ(reports_, expected);
  EXPECT_EQ(ReadFile(to / "a.log"), "first");
  EXPECT_EQ(ReadFile(to / "b.log"), "");

  const json disk = OnDisk();
  EXPECT_EQ(disk, journal_);
  // A commit takes the open transaction out of the journal and adds the source to "completed" as
  // the text of its record, not as an object.
  EXPECT_FALSE(disk.contains("transaction"));
  EXPECT_EQ(disk["completed"], json::array({sources[0].dump()}));
  EXPECT_EQ(disk["config_base"], (folder_ / "install").string());
  EXPECT_EQ(disk["skipped"], json::array());
  // The numbered stages and the temporaries are gone after a commit. The source file checked next
  // is still there, because the transfer copies and does not move.
  EXPECT_EQ(Names(jdir_), std::vector<std::string>{"state.json"});
  EXPECT_EQ(ReadFile(old_ / "logs/a.log"), "first");
}

// An empty plan leaves no state file at all. A source whose folder does not exist is still
// recorded as completed, and no empty destination is made for it.
TEST_F(TransferTest, NothingPlannedWritesNothingAndMissingSourcesStillComplete) {
  Start(json::array());
  EXPECT_FALSE(std::filesystem::exists(jdir_ / "state.json"));
  EXPECT_TRUE(reports_.empty());

  const json missing = SourceRecord("dlc", old_ / "dlc", "dlc");
  Start(json::array({missing}));
  EXPECT_TRUE(IsCompleted(OnDisk(), missing));
  EXPECT_FALSE(std::filesystem::exists(data_ / "dlc"));
}

// The fingerprint belongs to the first text, and the second differs in one letter at the same
// length, so comparing sizes would not notice the edit. The check comes before the journal is
// written, hence no state file and no destination.
TEST_F(TransferTest, ConfigurationEditedBeforeTheRecordStopsEverything) {
  WriteFile(data_ / "quenmark.toml", "user_data_root = \"a\"\n");
  const std::string fingerprint = FingerprintFile(data_ / "quenmark.toml");
  WriteFile(data_ / "quenmark.toml", "user_data_root = \"b\"\n");
  WriteFile(old_ / "mods/m.txt", "m");
  EXPECT_EQ(FailureOf([&] {
              Start(json::array({SourceRecord("mods", old_ / "mods", "mods")}), data_ / "quenmark.toml", fingerprint);
            }),
            "Configuration changed before migration inventory; original and destination preserved, retry preparation");
  EXPECT_FALSE(std::filesystem::exists(jdir_ / "state.json"));
  EXPECT_FALSE(std::filesystem::exists(data_ / "mods"));
}

// An interrupted run leaves the transaction open with part of the work done and temporaries
// lying about; running it again finishes it and copies nothing that was already published.
TEST_F(TransferTest, ResumesAnInterruptedRunWithoutCopyingTwice) {
  // Each file has its own size and letter, from 70000 times 'a' for f0 to 70003 times 'd' for f3,
  // so mixed-up stages would show in the fingerprints.
  for (int i = 0; i < 4; ++i) WriteFile(old_ / "dlc" / ("f" + std::to_string(i)), std::string(70000 + i, 'a' + i));
  const json sources = json::array({SourceRecord("dlc", old_ / "dlc", "dlc")});
  // The throw comes once f1 is in place, so f0 and f1 are published while f2 and f3 are only
  // staged.
  fault_ = [&](const std::string& stage, const std::filesystem::path& path) {
    if (stage == "published" && path == data_ / "dlc/f1") throw std::runtime_error("interrupted");
  };
  EXPECT_EQ(FailureOf([&] { Start(sources); }), "interrupted");
  fault_ = nullptr;

  json journal = OnDisk();
  ASSERT_TRUE(journal.contains("transaction"));
  const std::uintmax_t published = InodeOf(data_ / "dlc/f0");
  WriteFile(jdir_ / "copy.part", "torn");
  WriteFile(jdir_ / "publish.part", "torn");
  // This stage belongs to f2, which is not published yet, so the resumed run has to stage it again
  // from the source.
  std::filesystem::remove(jdir_ / "3.bin");  // a stage that never finished

  reports_.clear();
  RunTransaction(journal, data_, jdir_, options_);
  CleanTemporaries(jdir_);
  EXPECT_FALSE(journal.contains("transaction"));
  EXPECT_EQ(OnDisk(), journal);
  // The same inode shows that f0 was accepted where it stood and not replaced by a new copy with
  // the same bytes.
  EXPECT_EQ(InodeOf(data_ / "dlc/f0"), published);
  for (int i = 0; i < 4; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(FingerprintFile(data_ / "dlc" / name), FingerprintFile(old_ / "dlc" / name)) << name;
  }
  EXPECT_EQ(Names(jdir_), std::vector<std::string>{"state.json"});
}

TEST_F(TransferTest, ExistingDestinationsAreAcceptedWhenEqualAndConflictOtherwise) {
  WriteFile(old_ / "mods/a/x.txt", "x");
  WriteFile(old_ / "mods/b.txt", "b");
  const json sources = json::array({SourceRecord("mods", old_ / "mods", "mods")});

  // A copy made by hand beforehand is kept as it is.
  WriteFile(data_ / "mods/b.txt", "b");
  const std::uintmax_t by_hand = InodeOf(data_ / "mods/b.txt");
  {
    // The commit marks the source as completed in journal_, so the earlier value is kept and put
    // back afterwards.
    json journal = journal_;
    Start(sources);
    EXPECT_EQ(InodeOf(data_ / "mods/b.txt"), by_hand);
    EXPECT_EQ(ReadFile(data_ / "mods/a/x.txt"), "x");
    journal_ = journal;
  }

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string conflict;  // the destination named
  };
  // "B" has the length of "b", so only the content differs. In the second case the source has a
  // folder where the destination has a plain file, and the conflict names that entry and not the
  // file below it.
  const Case cases[] = {
      {"file differs", [&] { WriteFile(data_ / "mods/b.txt", "B"); }, (data_ / "mods/b.txt").string()},
      {"folder entry meets a file", [&] { WriteFile(data_ / "mods/a", "not a folder"); }, (data_ / "mods/a").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left a conflicting destination and an open transaction, so both are removed
    // and the journal is read again from an empty folder.
    std::filesystem::remove_all(data_ / "mods");
    std::filesystem::remove_all(jdir_);
    std::filesystem::create_directories(jdir_);
    journal_ = ReadMigrationJournal(jdir_, data_);
    c.arrange();
    const std::string from = c.conflict == (data_ / "mods/a").string() ? (old_ / "mods/a").string()
                                                                      : (old_ / "mods/b.txt").string();
    EXPECT_EQ(FailureOf([&] { Start(sources); }),
              "Migration conflict: " + from + " / " + c.conflict +
                  ". Both copies preserved. Back up and resolve the differing files, then retry.");
    // a/x.txt comes before b.txt, yet it is missing even when only b.txt conflicts: destinations
    // are compared before the first one is published.
    EXPECT_FALSE(std::filesystem::exists(data_ / "mods/a/x.txt"));  // nothing published
    EXPECT_TRUE(OnDisk().contains("transaction"));
  }
}

// Changes made under a running transfer stop it with the message that says what was kept.
TEST_F(TransferTest, ChangesDuringTheRunStopIt) {
  const std::filesystem::path a = old_ / "logs/a.log";
  const std::filesystem::path b = old_ / "logs/b.log";
  struct Case {
    const char* name;
    std::string stage;
    std::filesystem::path at;
    std::function<void()> change;
    std::string message;
  };
  // Each change is placed so that a different check has to catch it. The foreign 1.bin is there
  // before a.log is staged; c.log appears once the last file is staged; the other b.log arrives
  // between its "publishing" report and the publication. The last two changes touch entries that
  // were already published, so only a later look at the finished result can find them.
  const Case cases[] = {
      {"source edited before staging", "inventoried", data_, [&] { WriteFile(b, "B!"); },
       "Source changed since inventory: " + b.string()},
      {"stage from an earlier run differs", "inventoried", data_, [&] { WriteFile(jdir_ / "1.bin", "X"); },
       "Source changed since staging: " + a.string() + ". Original and stage preserved."},
      {"source added after staging", "staged", b, [&] { WriteFile(old_ / "logs/c.log", "c"); },
       "Legacy source inventory changed. Originals and migration stage preserved; restore the source before "
       "retrying."},
      {"destination appears while publishing", "publishing", data_ / "logs/b.log",
       [&] { WriteFile(data_ / "logs/b.log", "other"); },
       "Destination changed during publication: " + (data_ / "logs/b.log").string()},
      {"published file edited", "published", data_ / "logs/b.log", [&] { WriteFile(data_ / "logs/a.log", "edit"); },
       "Published data changed: " + (data_ / "logs/a.log").string()},
      {"published folder removed", "published", data_ / "logs/b.log",
       [&] { std::filesystem::remove_all(data_ / "logs"); },
       "Published directory changed: " + (data_ / "logs").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(old_);
    // The journal folder lies inside the data folder, so this also drops the transaction left open
    // by the case before.
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(jdir_);
    journal_ = ReadMigrationJournal(jdir_, data_);
    WriteFile(a, "A");
    WriteFile(b, "B");
    // The hook refers to this iteration's case, so it is cleared below before the case goes out of
    // scope. It does not throw: the transfer has to notice the change itself.
    fault_ = [&](const std::string& stage, const std::filesystem::path& path) {
      if (stage == c.stage && path == c.at) c.change();
    };
    EXPECT_EQ(FailureOf([&] { Start(json::array({SourceRecord("logs", old_ / "logs", "logs")})); }), c.message);
    fault_ = nullptr;
    EXPECT_TRUE(OnDisk().contains("transaction"));  // stays open for the next start
  }
}

TEST_F(TransferTest, ARecordedInventoryThatNoLongerMatchesIsRefusedAtTheStart) {
  WriteFile(old_ / "logs/a.log", "A");
  // Stopping at the first report leaves a recorded inventory with nothing staged. The edit that
  // follows is then found when the run is taken up again, not while a file is being staged.
  fault_ = [](const std::string& stage, const std::filesystem::path&) {
    if (stage == "inventoried") throw std::runtime_error("interrupted");
  };
  EXPECT_EQ(FailureOf([&] { Start(json::array({SourceRecord("logs", old_ / "logs", "logs")})); }), "interrupted");
  fault_ = nullptr;
  WriteFile(old_ / "logs/a.log", "edited");
  json journal = OnDisk();
  EXPECT_EQ(FailureOf([&] { RunTransaction(journal, data_, jdir_, options_); }),
            "Legacy source inventory changed; original files and migration journal preserved");
  EXPECT_EQ(journal, OnDisk());
}

// A folder under the temporary's name is refused and left standing, since removing it could delete
// somebody's files. A torn plain file of that name does not stop a run, as the resume test shows.
TEST_F(TransferTest, LeftoverTemporariesAreReplacedButNeverAFolder) {
  WriteFile(old_ / "dlc/a", "A");
  std::filesystem::create_directories(jdir_ / "copy.part");
  EXPECT_EQ(FailureOf([&] { Start(json::array({SourceRecord("dlc", old_ / "dlc", "dlc")})); }),
            "Invalid migration temporary: " + (jdir_ / "copy.part").string());
  EXPECT_TRUE(std::filesystem::is_directory(jdir_ / "copy.part"));
}

// The first commit skips notes.txt and publishes the folder beside it under user/. The second
// skips nothing, and its empty list replaces the first one instead of being added to it.
TEST_F(TransferTest, TheLastCommitDecidesTheSkippedList) {
  WriteFile(old_ / "guest/notes.txt", "n");
  std::filesystem::create_directories(old_ / "guest/0A1B2C3D");
  Start(json::array({SourceRecord("guest", old_ / "guest", "")}));
  EXPECT_EQ(OnDisk()["skipped"], json::array({(old_ / "guest/notes.txt").string()}));
  Start(json::array({SourceRecord("dlc", old_ / "dlc", "dlc")}));
  EXPECT_EQ(OnDisk()["skipped"], json::array());
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "user/0A1B2C3D"));
}

TEST_F(TransferTest, StageAndCompare) {
  WriteFile(old_ / "a", std::string(200000, 'a'));
  WriteFile(old_ / "same", std::string(200000, 'a'));
  // The difference is in the last of 200000 bytes, so the files must be read to the end. "shorter"
  // is a true prefix, which must not count as equal, and a folder or a missing file gives false
  // and no exception.
  WriteFile(old_ / "one-byte-off", std::string(199999, 'a') + "b");
  WriteFile(old_ / "shorter", std::string(199999, 'a'));
  std::filesystem::create_directories(old_ / "folder");
  const std::pair<const char*, bool> cases[] = {
      {"same", true}, {"one-byte-off", false}, {"shorter", false}, {"folder", false}, {"missing", false}};
  for (const auto& [name, equal] : cases) EXPECT_EQ(SameFileContents(old_ / "a", old_ / name), equal) << name;

  StageFile(old_ / "a", jdir_ / "copy.part");
  EXPECT_TRUE(SameFileContents(old_ / "a", jdir_ / "copy.part"));
  // Staging refuses a target that exists even when its content is already right, so removing
  // leftovers is up to the caller.
  EXPECT_EQ(FailureOf([&] { StageFile(old_ / "a", jdir_ / "copy.part"); }),
            "Migration temporary already exists: " + (jdir_ / "copy.part").string());
  EXPECT_EQ(FailureOf([&] { StageFile(old_ / "missing", jdir_ / "other.part"); }),
            "Cannot stage migration file: " + (old_ / "missing").string());
}

}  // namespace
}  // namespace quenmark::data

/*
 * Exercises replacing and copying files while links, FIFOs, folders or leftovers stand at the
 * names involved. Two parameterized tests plant one such object in a PlantingFolder, run the
 * operation under RunWithoutWaiting so that a blocked open becomes a failure, then check the
 * result, the target and the player's file. A separate test covers FileReplacement, whose streamed
 * contents reach the target only through Commit. Existence checks go through symlink_status, which
 * looks at a link itself and so also notices a dangling one.
 */
#include "platform/file_write.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "planted_files.h"

namespace quenmark::platform {
namespace {

namespace fs = std::filesystem;
using testing::IsRegularFile;
using testing::Plant;
using testing::PlantingFolder;
using testing::ReadAll;
using testing::RunWithoutWaiting;

constexpr char kOld[] = "old contents\n";
constexpr char kNew[] = "new contents\n";

// Which of the two names in a case receives the plant.
enum class Where { Temporary, Target };

struct ReplaceCase {
  const char* name;
  Where where;
  Plant plant;
  StaleTemporary stale;
  ReplaceStep failed;  // what the replacement answers
};

// Whatever stands at the temporary's name or at the target, the replacement never writes
// through a link and never waits on a FIFO: it replaces the file, or it fails with the
// target as it was.
class Replacement : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(Replacement, NeverWritesThroughALinkNorWaitsOnAFifo) {
  const ReplaceCase& c = GetParam();
  PlantingFolder folder;
  const fs::path target = folder.path() / "settings.json";
  const fs::path temporary = folder.path() / "settings.json.tmp";
  // A target case has no old contents, because the plant itself occupies the target. The other
  // cases start from a regular target holding kOld, which the failure checks below depend on.
  if (c.where == Where::Target) {
    folder.Put(c.plant, target);
  } else {
    std::ofstream(target, std::ios::binary) << kOld;
    folder.Put(c.plant, temporary);
  }
  ReplaceResult result;
  // The call runs on another thread but is joined before this returns, so reading result
  // afterwards is in order. For a planted FIFO, Put makes folder.fifo() a link to it, so the
  // release reaches the right one.
  RunWithoutWaiting([&] { result = ReplaceFileContents(target, temporary, kNew, Flush::ToDevice, c.stale); },
                    folder.fifo());
  EXPECT_EQ(result.failed, c.failed) << result.error.message();
  EXPECT_TRUE(folder.PlayerFileUnchanged()) << ReadAll(folder.player_file());
  if (c.failed == ReplaceStep::None) {
    EXPECT_TRUE(IsRegularFile(target));
    EXPECT_EQ(ReadAll(target), kNew);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << "the temporary was moved";
    return;
  }
  // Reached only by failing cases. All of those in the table plant at the temporary, so the target
  // must still hold kOld; a failing case with a planted target would not fit this check.
  EXPECT_EQ(ReadAll(target), kOld);
  // The folder case also fails, but with Remove, so it is held only to the unchanged target and
  // not to this error code.
  if (c.stale == StaleTemporary::Refuse) {
    EXPECT_EQ(result.error, std::errc::file_exists) << result.error.message();
    EXPECT_TRUE(fs::exists(fs::symlink_status(temporary))) << "what was there is not the replacement's to remove";
  }
}

// The folder case fails even with Remove because Put creates a folder inside it, and a folder that
// is not empty cannot be deleted by a plain remove. Each name becomes part of the test's name, so
// it may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Planted, Replacement,
    ::testing::Values(
        ReplaceCase{"LinkAtTheTemporary", Where::Temporary, Plant::LinkToPlayerFile, StaleTemporary::Remove,
                    ReplaceStep::None},
        ReplaceCase{"FifoAtTheTemporary", Where::Temporary, Plant::Fifo, StaleTemporary::Remove, ReplaceStep::None},
        ReplaceCase{"LinkToAFifoAtTheTemporary", Where::Temporary, Plant::LinkToFifo, StaleTemporary::Remove,
                    ReplaceStep::None},
        ReplaceCase{"LeftOverTemporary", Where::Temporary, Plant::LeftOverFile, StaleTemporary::Remove,
                    ReplaceStep::None},
        ReplaceCase{"FolderAtTheTemporary", Where::Temporary, Plant::Folder, StaleTemporary::Remove,
                    ReplaceStep::Write},
        ReplaceCase{"LinkAtTheTarget", Where::Target, Plant::LinkToPlayerFile, StaleTemporary::Remove,
                    ReplaceStep::None},
        ReplaceCase{"FifoAtTheTarget", Where::Target, Plant::Fifo, StaleTemporary::Remove, ReplaceStep::None},
        ReplaceCase{"LinkAtARefusedTemporary", Where::Temporary, Plant::LinkToPlayerFile, StaleTemporary::Refuse,
                    ReplaceStep::Write},
        ReplaceCase{"FifoAtARefusedTemporary", Where::Temporary, Plant::Fifo, StaleTemporary::Refuse,
                    ReplaceStep::Write},
        ReplaceCase{"LeftOverAtARefusedTemporary", Where::Temporary, Plant::LeftOverFile, StaleTemporary::Refuse,
                    ReplaceStep::Write}),
    [](const auto& info) { return std::string(info.param.name); });

// A replacement streamed in parts is whole once committed, and one that is dropped before
// its commit leaves the target and no temporary behind.
TEST(FileReplacementTest, OnlyACommitReplacesAndADroppedOneLeavesNothing) {
  PlantingFolder folder;
  const fs::path target = folder.path() / "manifest.json";
  const fs::path temporary = folder.path() / "manifest.json.tmp";
  std::ofstream(target, std::ios::binary) << kOld;
  {
    // The inner scope ends this object without a commit, which is the drop being tested. The
    // target is read before that too, to show that streaming does not touch it.
    FileReplacement out(target, temporary);
    ASSERT_TRUE(out.is_open()) << out.error().message();
    out << "dropped";
    EXPECT_EQ(ReadAll(target), kOld);
  }
  EXPECT_EQ(ReadAll(target), kOld);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  FileReplacement out(target, temporary);
  out << "new " << "contents\n";
  // The two streamed parts together equal kNew. The object is still alive during the checks that
  // follow, so the temporary is gone through the commit and not through the destructor.
  EXPECT_TRUE(out.Commit(Flush::No));
  EXPECT_EQ(ReadAll(target), kNew);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
}

struct CopyCase {
  const char* name;
  Where where;  // Temporary stands for the source here
  Plant plant;
  OutputMode mode;
  bool copied;
};

// A copy reads only a regular file, opened without waiting, and writes a new file that is
// never a link's target.
class Copy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(Copy, ReadsOnlyARegularFileAndWritesANewOne) {
  const CopyCase& c = GetParam();
  PlantingFolder folder;
  // Not const, because source cases point it at the plant instead.
  fs::path source = folder.path() / "crash.dmp";
  const fs::path target = folder.path() / "copy.dmp.partial";
  std::ofstream(source, std::ios::binary) << kNew;
  if (c.where == Where::Target) {
    folder.Put(c.plant, target);
  } else {
    // A new name is needed, since crash.dmp already exists as a regular file and creating a link
    // or FIFO there would fail.
    source = folder.path() / "planted.dmp";
    folder.Put(c.plant, source);
  }
  std::error_code error;
  RunWithoutWaiting([&] { error = CopyToNewFile(source, target, c.mode); }, folder.fifo());
  EXPECT_EQ(!error, c.copied) << error.message();
  EXPECT_TRUE(folder.PlayerFileUnchanged()) << ReadAll(folder.player_file());
  if (c.copied) {
    EXPECT_TRUE(IsRegularFile(target));
    // A copy that is refused because of its target gets no check of that target; for those cases
    // the error and the unchanged player's file are what count.
    EXPECT_EQ(ReadAll(target), kNew);
  } else if (c.where == Where::Temporary) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "nothing is made from a refused source";
  }
}

// The same plants at the target separate the two modes: Exclusive fails on whatever holds the
// name, while Recreate ends with a regular file of its own there. A link as the source is refused
// although it leads to a regular file.
INSTANTIATE_TEST_SUITE_P(
    Planted, Copy,
    ::testing::Values(CopyCase{"FifoAsTheSource", Where::Temporary, Plant::Fifo, OutputMode::Exclusive, false},
                      CopyCase{"LinkAsTheSource", Where::Temporary, Plant::LinkToPlayerFile, OutputMode::Exclusive,
                               false},
                      CopyCase{"LinkAtAnExclusiveTarget", Where::Target, Plant::LinkToPlayerFile,
                               OutputMode::Exclusive, false},
                      CopyCase{"FifoAtAnExclusiveTarget", Where::Target, Plant::Fifo, OutputMode::Exclusive, false},
                      CopyCase{"LinkAtARecreatedTarget", Where::Target, Plant::LinkToPlayerFile,
                               OutputMode::Recreate, true},
                      CopyCase{"FifoAtARecreatedTarget", Where::Target, Plant::Fifo, OutputMode::Recreate, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenmark::platform

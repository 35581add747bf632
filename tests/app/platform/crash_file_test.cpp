/*
 * Runs the open, write and close calls of the crash file while a link, a pipe or an older file
 * occupies the target or its temporary name. Afterwards the target must be a regular file with
 * exactly the new text, and the temporary must be gone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "planted_files.h"
#include "platform/crash_filter.h"

namespace quenmark::platform {
namespace {

namespace fs = std::filesystem;
using testing::IsRegularFile;
using testing::Plant;
using testing::PlantingFolder;
using testing::ReadAll;
using testing::RunWithoutWaiting;

struct CrashCase {
  const char* name;
  bool at_temporary;  // else at the file itself
  Plant plant;
};

// The fault handler's files go through a temporary of their own: what another process put
// at either name is replaced, never written through, and no FIFO holds the handler.
class CrashFileWrite : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashFileWrite, ReplacesWhateverStandsAtEitherName) {
  PlantingFolder folder;
  const fs::path target = folder.path() / "crash-frees.json";
  // The suffix has to match the temporary name the crash file code uses, or the planted entry
  // would never be met.
  folder.Put(GetParam().plant, GetParam().at_temporary ? fs::path(target.string() + ".tmp") : target);
  const std::string text = "{\"frees\":0,\"entries\":[]}\n";
  // A failed ASSERT leaves only the lambda, so this stays false and the check after it fails as
  // well.
  bool closed = false;
  RunWithoutWaiting(
      [&] {
        CrashFile file;
        ASSERT_TRUE(OpenCrashFile(file, target.c_str()));
        ASSERT_TRUE(WriteCrashFile(file.descriptor, text.data(), text.size()));
        closed = CloseCrashFile(file);
      },
      folder.fifo());
  EXPECT_TRUE(closed);
  EXPECT_TRUE(folder.PlayerFileUnchanged()) << ReadAll(folder.player_file());
  EXPECT_TRUE(IsRegularFile(target));
  EXPECT_EQ(ReadAll(target), text);
  // symlink_status does not follow links, so even a dangling link left at the temporary name would
  // be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".tmp")));
}

INSTANTIATE_TEST_SUITE_P(Planted, CrashFileWrite,
                         ::testing::Values(CrashCase{"LinkAtTheTemporary", true, Plant::LinkToPlayerFile},
                                           CrashCase{"FifoAtTheTemporary", true, Plant::Fifo},
                                           CrashCase{"LinkAtTheFile", false, Plant::LinkToPlayerFile},
                                           CrashCase{"FifoAtTheFile", false, Plant::Fifo},
                                           CrashCase{"EarlierFile", false, Plant::LeftOverFile}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenmark::platform

/*
 * Checks the lock that gives a data folder one holder and the probe that proves the folders
 * writable. Child processes made with fork play the other copy of the program: they report back by
 * exit code or through a pipe, and some are killed with SIGKILL to see what a crash leaves behind.
 * AcquireDataLock hands out a shared_ptr, and the lock lasts as long as its last owner; its
 * failures arrive as exceptions, whose text FailureOf returns, empty when there was none.
 * EnsureWritableDirectory instead returns a WriteCheck with the error text.
 */
#include "data/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "test_folder.h"

namespace quenmark::data {
namespace {

using testing::FailureOf;
using testing::ReadFile;
using testing::TestFolder;
using testing::WriteFile;

// Runs `body` in a child process and returns its exit code (98 when it threw).
int InChildProcess(const std::function<int()>& body) {
  // The child leaves through _exit, so it neither returns into the test runner nor runs the
  // parent's exit handlers and buffered output flushes a second time.
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 98;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0 when the child took the lock, 1 when it was refused with the lock's message.
int TryLockInChild(const std::filesystem::path& folder) {
  return InChildProcess([&] {
    try {
      // The returned pointer is not kept, so a lock taken here is released at the end of the
      // statement.
      AcquireDataLock(folder);
      return 0;
    } catch (const std::exception& failure) {
      return std::string(failure.what()) == "Data folder is locked or inaccessible: " + folder.string() ? 1 : 2;
    }
  });
}

Paths WritableFolders(const std::filesystem::path& data) {
  Paths paths;
  paths.data_root = data;
  paths.user_data_root = data / "user";
  paths.logs_dir = data / "logs";
  paths.dlc_dir = data / "dlc";
  paths.mods_dir = data / "mods";
  paths.cache_root = data / "cache";
  return paths;
}

std::vector<std::filesystem::path> ProbeFilesUnder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(kWriteProbePrefix, 0) == 0) found.push_back(entry.path());
  }
  return found;
}

TEST(DataLock, OneHolderPerFolderInThisProcessAndOthers) {
  TestFolder folder;
  const std::filesystem::path data = folder / "new/data";
  const std::string locked = "Data folder is locked or inaccessible: " + data.string();

  std::shared_ptr<DataLock> first = AcquireDataLock(data);  // creates the folder
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::filesystem::is_regular_file(data / ".quenmark.lock"));
  EXPECT_EQ(std::filesystem::file_size(data / ".quenmark.lock"), 0u);

  EXPECT_EQ(FailureOf([&] { AcquireDataLock(data); }), locked);
  EXPECT_EQ(TryLockInChild(data), 1);
  // The first holder keeps it: still refused afterwards, here and elsewhere.
  EXPECT_EQ(FailureOf([&] { AcquireDataLock(data); }), locked);
  // Repeated because a refused attempt may itself do harm: with POSIX record locks, closing any
  // descriptor of a file drops the process's lock on it, so the failed tries above could have
  // freed the first holder's.
  EXPECT_EQ(TryLockInChild(data), 1);

  std::shared_ptr<DataLock> shared = first;
  first.reset();
  EXPECT_EQ(TryLockInChild(data), 1);  // a second owner still holds it
  shared.reset();

  // The lock file left on disk does not block the next holder.
  EXPECT_EQ(TryLockInChild(data), 0);
  std::shared_ptr<DataLock> again = AcquireDataLock(data);
  EXPECT_TRUE(again);
}

TEST(DataLock, ALockHeldByAnotherProcessIsRefusedUntilItEnds) {
  TestFolder folder;
  const std::filesystem::path data = folder / "data";
  int ready[2];
  // Nothing is ever written to this pipe; the child's read on it blocks and keeps the lock held
  // until the kill.
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::shared_ptr<DataLock> held = AcquireDataLock(data);
    char byte = 'r';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  // Waits until the child has the lock; trying earlier could let this process win it.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(FailureOf([&] { AcquireDataLock(data); }), "Data folder is locked or inaccessible: " + data.string());
  ::kill(pid, SIGKILL);  // a crashed holder releases its lock with its process
  ::waitpid(pid, nullptr, 0);
  // waitpid has returned by now, so the child is fully gone and the kernel has dropped its lock.
  EXPECT_EQ(FailureOf([&] { AcquireDataLock(data); }), "");
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(DataLock, ALinkedLockFileIsRefusedBeforeAnyOpen) {
  TestFolder folder;
  std::filesystem::create_directories(folder / "data");
  // The target does not exist, so an open that creates files would follow the link and make
  // elsewhere.lock; its absence afterwards shows that this did not happen.
  std::filesystem::create_symlink(folder / "elsewhere.lock", folder / "data/.quenmark.lock");
  EXPECT_EQ(FailureOf([&] { AcquireDataLock(folder / "data"); }),
            "Migration refuses link: " + (folder / "data/.quenmark.lock").string());
  EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere.lock"));
  EXPECT_EQ(FailureOf([&] { AcquireDataLock("relative/data"); }), "Migration path must be absolute: relative/data");
}

// A data folder that cannot be made (here under a regular file, which refuses root as
// well as anyone) is told as the write probe tells it, with the way out.
TEST(DataLock, AFolderThatCannotBeMadeIsToldAsNotWritable) {
  TestFolder folder;
  WriteFile(folder / "blocked", "a file where a folder should be");
  const std::filesystem::path data = folder / "blocked/data";
  const std::string failure = FailureOf([&] { AcquireDataLock(data); });
  const std::string start = "Cannot write to " + data.string() + ": ";
  const std::string end = ". Choose a writable data folder or use --data_root / VANTOR_DATA_ROOT.";
  EXPECT_EQ(failure.rfind(start, 0), 0u) << failure;
  EXPECT_GT(failure.size(), start.size() + end.size()) << "the system's reason is kept: " << failure;
  EXPECT_TRUE(failure.ends_with(end)) << failure;
  EXPECT_EQ(ReadFile(folder / "blocked"), "a file where a folder should be");
}

TEST(WriteProbe, ProvesEveryFolderAndLeavesNoProbe) {
  TestFolder folder;
  Paths paths = WritableFolders(folder / "data");
  WriteCheck check = EnsureWritableDirectory(paths);
  EXPECT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.error, "");
  for (const auto& made : {paths.data_root, paths.user_data_root, paths.logs_dir, paths.dlc_dir, paths.mods_dir,
                           paths.cache_root}) {
    EXPECT_TRUE(std::filesystem::is_directory(made)) << made;
  }
  EXPECT_TRUE(ProbeFilesUnder(folder.path()).empty());
}

TEST(WriteProbe, TheFirstFailureStopsTheProbe) {
  TestFolder folder;
  WriteFile(folder / "blocked", "a file where a folder should be");
  Paths paths = WritableFolders(folder / "data");
  // logs_dir comes after data_root and user_data_root and before the other three, so the checks
  // below expect the first two folders made and dlc, mods and cache not touched.
  paths.logs_dir = folder / "blocked/logs";
  WriteCheck check = EnsureWritableDirectory(paths);
  EXPECT_FALSE(check.ok);
  const std::string start = "Cannot write to " + paths.logs_dir.string() + ": ";
  const std::string end = ". Choose a writable data folder or use --data_root / VANTOR_DATA_ROOT.";
  EXPECT_EQ(check.error.rfind(start, 0), 0u) << check.error;
  EXPECT_NE(check.error.find("create_directories"), std::string::npos) << check.error;
  EXPECT_EQ(check.error.substr(check.error.size() - end.size()), end);
  EXPECT_TRUE(std::filesystem::is_directory(paths.data_root));
  EXPECT_TRUE(std::filesystem::is_directory(paths.user_data_root));
  EXPECT_FALSE(std::filesystem::exists(paths.dlc_dir));
  EXPECT_FALSE(std::filesystem::exists(paths.mods_dir));
  EXPECT_FALSE(std::filesystem::exists(paths.cache_root));

  Paths relative = WritableFolders(folder / "data");
  relative.user_data_root = "saves";
  EXPECT_EQ(EnsureWritableDirectory(relative).error,
            "Cannot write to saves: Writable directory is unavailable or not absolute" + end);
}

TEST(WriteProbe, NamedProbesSkipTakenNames) {
  TestFolder folder;
  WriteFile(folder / ".quenmark-write-check-0", "someone else's");
  // Name 0 is taken, so the probe must use a later one and remove it again: the count stays at 1,
  // the foreign file.
  ProbeWritableFolder(folder.path(), ProbeMethod::Named);
  EXPECT_EQ(ReadFile(folder / ".quenmark-write-check-0"), "someone else's");
  EXPECT_EQ(ProbeFilesUnder(folder.path()).size(), 1u);

  // Fills numbers 1 to kWriteProbeNames - 1; with 0 already there, every name the probe may try is
  // taken and it has to give up rather than overwrite.
  for (int n = 1; n < kWriteProbeNames; ++n) WriteFile(folder / (kWriteProbePrefix + std::to_string(n)), "");
  EXPECT_EQ(FailureOf([&] { ProbeWritableFolder(folder.path(), ProbeMethod::Named); }),
            "Cannot create an exclusive write probe");
  EXPECT_EQ(ProbeFilesUnder(folder.path()).size(), static_cast<std::size_t>(kWriteProbeNames));
  // The default probe needs no name at all.
  EXPECT_EQ(FailureOf([&] { ProbeWritableFolder(folder.path()); }), "");
}

TEST(WriteProbe, AProcessKilledWhileProbingLeavesNoProbe) {
  TestFolder folder;
  Paths paths = WritableFolders(folder / "data");
  for (int round = 0; round < 20; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      // The parent is told once, after a full successful pass, so the folders exist and the kill
      // falls into a later pass.
      bool told = false;
      for (;;) {
        if (!EnsureWritableDirectory(paths).ok) ::_exit(3);
        if (!told) {
          char byte = 'r';
          (void)!::write(ready[1], &byte, 1);
          told = true;
        }
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its write end, so a child that dies before reporting yields end of
    // file and read returns 0 instead of blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the probing child failed to start";
    ::close(ready[0]);
    // The delay grows with each round, from 100 microseconds in round 0 to 100 + 137 * 19 = 2703
    // in the last, so the kills land at different points of the probing loop.
    std::this_thread::sleep_for(std::chrono::microseconds(100 + 137 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped probing on its own";
    EXPECT_TRUE(ProbeFilesUnder(folder.path()).empty()) << "round " << round;
  }
}

}  // namespace
}  // namespace quenmark::data

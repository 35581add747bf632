// The program from the outside, on a private X server: it opens its window,
// runs the stand-in title to its end, logs "Execution complete" and exits 0.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "data/lock.h"
#include "program_runner.h"
#include "xvfb_display.h"

namespace {

using quenmark::testing::Outcome;
using quenmark::testing::ProgramOptions;
using quenmark::testing::ReadText;
using quenmark::testing::RunProgram;
using quenmark::testing::TestFolder;

TEST(QuenmarkProgram, RunsTheStandInTitleToItsEndAndExitsZero) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  // The random suffix keeps runs apart, so a log left by an earlier run cannot satisfy the checks
  // below.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("quenmark-run-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path log = folder / "quenmark.log";
  const Outcome outcome = RunProgram({QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER,
                                      "--data_root=" + (folder / "data").string(), "--log_file=" + log.string()},
                                     folder / "output.txt");
  const std::string text = ReadText(log);
  // A crash or a run past the time limit leaves `exited` false, and the code is then minus the
  // signal: a SIGSEGV (11) gives -11, not 0.
  EXPECT_TRUE(outcome.exited) << ReadText(folder / "output.txt");
  EXPECT_EQ(outcome.code, 0) << text << ReadText(folder / "output.txt");
  EXPECT_NE(text.find("Execution complete"), std::string::npos) << text;
  EXPECT_NE(text.find("Corvanth: Valdrune - "), std::string::npos) << "the version and title are logged";
  // With an error code, a failed removal does not throw, so it cannot fail a test whose checks
  // have passed.
  std::error_code error;
  std::filesystem::remove_all(folder, error);
}

TEST(QuenmarkProgram, DataFolderLockedByAnotherProcessEndsStartUpWithExitCodeOne) {
  TestFolder folder;
  const std::filesystem::path data = folder.path / "data";
  // `ready` carries the child's result to the test and `release` carries the go-ahead back; index
  // 0 is the end to read, 1 the end to write.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    // Another copy of the program holding the folder: the lock, until told.
    char byte = 0;
    try {
      auto lock = quenmark::data::AcquireDataLock(data);
      byte = 1;
      // The byte goes out only once the lock is taken, and the read below then blocks with `lock`
      // still in scope.
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      if (read(release[0], &byte, 1) < 0) _exit(1);
    } catch (...) {
      // `byte` is still 0 when taking the lock threw, so the test stops at its check of `locked`
      // instead of blocking on the pipe.
      if (write(ready[1], &byte, 1) != 1) _exit(1);
    }
    // _exit keeps the forked child from running the rest of the test and the destructor of its
    // copy of `folder`, which would remove the folder under the parent.
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  char locked = 0;
  // Blocks until the child has reported; without this wait the program could reach the data folder
  // before the lock is held.
  ASSERT_EQ(read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, 1) << "the holder could not lock the folder";

  const Outcome outcome = RunProgram({QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER, "--data_root=" + data.string(),
                                      "--log_file=" + (folder.path / "quenmark.log").string()},
                                     folder.path / "output.txt", ProgramOptions{.with_display = false, .environment = {}, .working_folder = {}, .stderr_file = {}});
  const char byte = 0;
  // Sent only after the program has ended, so the lock lasts for its whole run. A failed check
  // here still lets the child be reaped and the pipes closed.
  EXPECT_EQ(write(release[1], &byte, 1), 1);
  int status = 0;
  waitpid(holder, &status, 0);
  for (int end : {ready[0], ready[1], release[0], release[1]}) close(end);

  // The program's standard streams reach the incident supervisor, which keeps
  // them in the session's "stderr.log" and passes them on to the terminal.
  const std::string terminal = ReadText(folder.path / "output.txt");
  EXPECT_NE(terminal.find("Could not prepare the data folder.\n"), std::string::npos)
      << "the report reaches the terminal: " << terminal;
  // This adds the sessions' "stderr.log" to the same output file, so the terminal had to be
  // checked alone above.
  const std::string output = quenmark::testing::ProgramOutput(folder.path / "output.txt", data);
  EXPECT_TRUE(outcome.exited) << output;
  EXPECT_EQ(outcome.code, 1) << output;
  EXPECT_NE(output.find("Could not prepare the data folder.\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Data folder is locked or inaccessible"), std::string::npos) << output;
  EXPECT_NE(output.find("Diagnostic log: " + (folder.path / "quenmark.log").string()), std::string::npos) << output;
  EXPECT_NE(ReadText(folder.path / "quenmark.log").find("Could not prepare the data folder."), std::string::npos)
      << "the report is in the diagnostic log";
}

}  // namespace

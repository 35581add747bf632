/*
 * Starts a shell through StartProcess and reads back, over a pipe, which working folder it really
 * has. WorkingFolderOfChild does one start and the test runs it over a table of shells and
 * folders, checking afterwards that this process has not moved.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using quenmark::platform::CreatePipe;
using quenmark::platform::Pipe;
using quenmark::platform::Process;
using quenmark::platform::ReadPipe;
using quenmark::platform::StartProcess;
using quenmark::platform::WaitResult;

// What the shell started in `folder` prints for its working folder; nullopt when
// the start failed.
std::optional<std::string> WorkingFolderOfChild(const fs::path& shell, const fs::path& folder) {
  Pipe pipe;
  if (!CreatePipe(pipe)) return std::string("no pipe");
  Process child;
  if (!StartProcess(shell, {"sh", "-c", "pwd -P"}, child, &pipe.write, folder)) return std::nullopt;
  // The parent's own write end must be closed before the reading starts. A pipe ends only when its
  // last writer is gone, so the loop below would otherwise wait forever once the shell had exited.
  pipe.write.Close();
  std::string text;
  char buffer[256];
  for (long n; (n = ReadPipe(pipe.read, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  child.Wait(-1);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(StartProcessWorkingFolder, TheChildStartsInTheGivenFolderOrInThisOne) {
  const fs::path folder = fs::temp_directory_path() / ("start-folder " + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  const fs::path here = fs::current_path();
  // The expected paths are canonical because `pwd -P` prints the folder with symbolic links
  // resolved, which a temporary folder's path may contain.
  const struct {
    fs::path shell;
    fs::path folder;
    std::optional<std::string> printed;
  } cases[] = {
      {"/bin/sh", folder, fs::canonical(folder).string()},
      {"/bin/sh", {}, fs::canonical(here).string()},
      {"/bin/sh", folder / "missing", std::nullopt},
      // A relative program is found from this process's folder, not the child's.
      {fs::relative("/bin/sh", here), folder, fs::canonical(folder).string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkingFolderOfChild(c.shell, c.folder), c.printed) << c.shell << " in " << c.folder;
  }
  EXPECT_EQ(fs::current_path(), here);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

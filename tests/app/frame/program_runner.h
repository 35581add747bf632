// Running the built program from the outside, as a player starts it: in its own process,
// with its output in files, optionally with a changed environment, in another working
// folder or from a copy of the installation in a scratch folder. No crash leaves a core file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenmark::testing {

struct Outcome {
  bool exited = false;  // ended by itself, through an exit, within the time limit
  int code = -1;        // its exit code, or minus the signal that ended it
  int signal = 0;       // the signal that ended it, 0 for an exit
};

// Environment changes for the program: a value sets the variable, none removes it.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ProgramOptions {
  // Without a display the program runs on SDL's dummy video driver and its message boxes
  // only go to the log.
  bool with_display = true;
  EnvironmentChanges environment;
  // The folder the program starts in (the test's own when empty).
  std::filesystem::path working_folder;
  // Standard error into a file of its own; with standard output when empty.
  std::filesystem::path stderr_file;
  // How long RunProgram waits before it kills the program.
  std::chrono::milliseconds time_limit = std::chrono::minutes(2);
};

// Starts the program (arguments[0] is its path) with its output in `output_file`.
pid_t StartProgram(const std::vector<std::string>& arguments, const std::filesystem::path& output_file,
                   const ProgramOptions& options = {});
// Waits up to `time_limit` for it to end; a program still running then is killed.
Outcome WaitForProgram(pid_t pid, std::chrono::milliseconds time_limit = std::chrono::minutes(2));
// Both of the above.
Outcome RunProgram(const std::vector<std::string>& arguments, const std::filesystem::path& output_file,
                   const ProgramOptions& options = {});

// The programs `parent` started with an element of their command line beginning with
// `argument`.
std::vector<pid_t> ChildrenWithArgument(pid_t parent, const std::string& argument);
// The first such program, waited for up to `timeout_ms`; 0 when none appeared.
pid_t WaitForChildWith(pid_t parent, const std::string& argument, int timeout_ms);
// Waits up to `seconds` until the process `pid`, which need not be a child of
// the test, has ended (gone or a zombie, so its files and locks are released);
// false when it still runs.
bool WaitUntilEnded(pid_t pid, int seconds = 120);
// Waits up to `seconds` until no process holds the data folder `data`'s lock,
// as a start that follows a stopped one needs; false when it is still held.
bool WaitUntilDataFolderFree(const std::filesystem::path& data, int seconds = 120);

// A copy of the installation around `program` in `folder`: the program, the libraries and
// the crash handler beside it and its "defaults" folder, so that a start with the default data folder (beside the
// program) writes only there. Returns the copy's program path.
std::filesystem::path InstallCopy(const std::filesystem::path& program, const std::filesystem::path& folder);

// The program's output file and the "stderr.log" of every incident session under
// `data_root`, where the supervisor keeps the game's output.
std::string ProgramOutput(const std::filesystem::path& output_file, const std::filesystem::path& data_root);

// A fresh folder under the temporary folder, removed at the end of the test.
struct TestFolder {
  TestFolder();
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  std::filesystem::path path;
};

std::string ReadText(const std::filesystem::path& path);
// Waits up to `seconds` for the file to hold `text`.
bool WaitForText(const std::filesystem::path& path, const std::string& text, int seconds = 60);

}  // namespace quenmark::testing

// Starting the real executable from a test: its standard streams into files,
// no display unless asked, no core files, and a look at it while it runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quenmark_tests {

struct Outcome {
  bool exited = false;
  int code = -1;    // the exit status, or minus the signal that ended it
  int signal = 0;   // the signal that ended it, 0 for an exit
};

struct ProgramOptions {
  // Standard output and standard error; the same file for both when they are equal.
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;
  // Without a display the program runs on SDL's dummy video driver and its
  // message boxes only go to the log.
  bool with_display = true;
  // The folder the program starts in (unchanged when empty).
  std::filesystem::path working_folder;
  // Environment variables set for the program; an empty value removes one.
  std::vector<std::pair<std::string, std::string>> environment;
  // Called once right after the start with the program's process id.
  std::function<void(pid_t)> while_running;
};

// Runs the program (arguments[0] its path) and waits up to two minutes for it;
// a program still running then is killed and reported as not exited.
Outcome RunProgram(const std::vector<std::string>& arguments, const ProgramOptions& options);
// Standard output and standard error into one file.
Outcome RunProgram(const std::vector<std::string>& arguments, const std::filesystem::path& output_file,
                   bool with_display = true);

std::string ReadText(const std::filesystem::path& path);

// A fresh folder under the temporary folder, removed at the end of the test.
struct TestFolder {
  std::filesystem::path path;
  TestFolder();
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
};

// The first child process of pid whose command line holds the text, waited
// for up to the timeout; 0 when none appeared.
pid_t WaitForChildWith(pid_t pid, const std::string& text, int timeout_ms);

}  // namespace quenmark_tests

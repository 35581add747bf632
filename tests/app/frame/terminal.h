// The program started as from a terminal for a test: standard output and standard
// error apart, in a working folder of its own with an empty home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "program_runner.h"

namespace quenmark::testing {

// Standard output and standard error apart, started in the folder's "work"
// with an empty home, so that nothing lands where the test cannot see it. The
// test defines QUENMARK_PROGRAM, the built program.
struct Terminal {
  TestFolder folder;
  std::filesystem::path home = folder.path / "home";
  std::filesystem::path work = folder.path / "work";
  std::filesystem::path data = folder.path / "data";
  std::filesystem::path log = folder.path / "quenmark.log";
  std::filesystem::path stdout_file = folder.path / "stdout.txt";
  ProgramOptions options;

  explicit Terminal(bool with_display) {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(work);
    options.stderr_file = folder.path / "stderr.txt";
    options.with_display = with_display;
    options.working_folder = work;
    options.environment = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                           {"XDG_DOCUMENTS_DIR", std::nullopt}, {"VANTOR_DATA_ROOT", std::nullopt}};
  }
  Outcome Run(std::vector<std::string> arguments) { return quenmark::testing::WaitForProgram(Start(arguments)); }
  pid_t Start(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), QUENMARK_PROGRAM);
    return quenmark::testing::StartProgram(arguments, stdout_file, options);
  }
  std::string Out() const { return ReadText(stdout_file); }
  std::string Err() const { return ReadText(options.stderr_file); }
  // The one session the supervisor recorded in the data folder.
  std::filesystem::path Session() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(data / "incidents", error))
      if (entry.path().filename().string().rfind("session-", 0) == 0) return entry.path();
    return {};
  }
};

}  // namespace quenmark::testing

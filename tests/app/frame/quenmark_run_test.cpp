// The program from the outside, on a private X server: it opens its window,
// runs the stand-in title to its end, logs "Execution complete" and exits 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xvfb_display.h"

namespace {

struct Outcome {
  bool exited = false;
  int code = -1;
};

// Runs the program with the arguments (stdout and stderr to output_file) and
// waits up to two minutes for it.
Outcome RunProgram(const std::vector<std::string>& arguments, const std::filesystem::path& output_file) {
  // In the sanitizer build the leak checker runs at the program's exit: the
  // desktop libraries SDL loads keep allocations for the life of the process.
  const std::filesystem::path suppressions = output_file.parent_path() / "lsan.supp";
  std::ofstream(suppressions) << "leak:libdbus-1.so\nleak:libX11.so\nleak:libxcb.so\nleak:libSDL2-2.0.so\n";
  const std::string lsan_options = "suppressions=" + suppressions.string();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("LSAN_OPTIONS", lsan_options.c_str(), 1);
    // The runtime gives guest threads their own alternate signal stack, which
    // the sanitizer's own one must not replace or unmap.
    setenv("ASAN_OPTIONS", "use_sigaltstack=0", 1);
    const std::string output = output_file.string();
    FILE* out = std::fopen(output.c_str(), "w");
    if (out) {
      dup2(fileno(out), STDOUT_FILENO);
      dup2(fileno(out), STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome outcome;
  if (pid < 0) return outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      outcome.exited = WIFEXITED(status);
      outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return outcome;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(QuenmarkProgram, RunsTheStandInTitleToItsEndAndExitsZero) {
  vantor::test::XvfbDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("quenmark-run-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path log = folder / "quenmark.log";
  const Outcome outcome = RunProgram({QUENMARK_PROGRAM, "--game_data_root=" GAME_FOLDER,
                                      "--data_root=" + (folder / "data").string(), "--log_file=" + log.string()},
                                     folder / "output.txt");
  const std::string text = ReadText(log);
  EXPECT_TRUE(outcome.exited) << ReadText(folder / "output.txt");
  EXPECT_EQ(outcome.code, 0) << text << ReadText(folder / "output.txt");
  EXPECT_NE(text.find("Execution complete"), std::string::npos) << text;
  EXPECT_NE(text.find("Corvanth: Valdrune - "), std::string::npos) << "the version and title are logged";
  std::error_code error;
  std::filesystem::remove_all(folder, error);
}

}  // namespace

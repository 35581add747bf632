#include "program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace quenmark_tests {

namespace {

void Redirect(const std::filesystem::path& file, int target) {
  if (file.empty()) return;
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  dup2(fd, target);
  close(fd);
}

}  // namespace

Outcome RunProgram(const std::vector<std::string>& arguments, const ProgramOptions& options) {
  // In the sanitizer build the leak checker runs at the program's exit: the
  // desktop libraries SDL loads keep allocations for the life of the process.
  const std::filesystem::path suppressions =
      options.stdout_file.empty()
          ? std::filesystem::temp_directory_path() / ("quenmark-lsan-" + std::to_string(getpid()) + ".supp")
          : options.stdout_file.parent_path() / "lsan.supp";
  std::ofstream(suppressions) << "leak:libdbus-1.so\nleak:libX11.so\nleak:libxcb.so\nleak:libSDL2-2.0.so\n";
  const std::string lsan_options = "suppressions=" + suppressions.string();
  for (const auto& file : {options.stdout_file, options.stderr_file}) {
    if (!file.empty()) std::ofstream(file, std::ios::trunc);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("LSAN_OPTIONS", lsan_options.c_str(), 1);
    // A crash of the program or of its child leaves no core file behind.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (!options.with_display) {
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      setenv("SDL_VIDEODRIVER", "dummy", 1);
    }
    for (const auto& [name, value] : options.environment) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    if (!options.working_folder.empty() && chdir(options.working_folder.c_str()) != 0) _exit(126);
    Redirect(options.stdout_file, STDOUT_FILENO);
    Redirect(options.stdout_file == options.stderr_file ? options.stdout_file : options.stderr_file, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome outcome;
  if (pid < 0) return outcome;
  if (options.while_running) options.while_running(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      outcome.exited = WIFEXITED(status);
      outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -outcome.signal;
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return outcome;
}

Outcome RunProgram(const std::vector<std::string>& arguments, const std::filesystem::path& output_file,
                   bool with_display) {
  ProgramOptions options;
  options.stdout_file = output_file;
  options.stderr_file = output_file;
  options.with_display = with_display;
  return RunProgram(arguments, options);
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TestFolder::TestFolder()
    : path(std::filesystem::temp_directory_path() / ("quenmark-run-" + std::to_string(std::random_device{}()))) {
  std::filesystem::create_directories(path);
}

TestFolder::~TestFolder() {
  std::error_code error;
  std::filesystem::remove_all(path, error);
}

pid_t WaitForChildWith(pid_t pid, const std::string& text, int timeout_ms) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::istringstream children(ReadText(task));
    pid_t child = 0;
    while (children >> child) {
      // The command line, its elements separated by NUL bytes; before the
      // child has started the executable it is still the parent's.
      if (ReadText("/proc/" + std::to_string(child) + "/cmdline").find(text) != std::string::npos) return child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

}  // namespace quenmark_tests

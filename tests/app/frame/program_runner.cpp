#include "program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace quenmark::testing {

namespace {

bool Redirect(const std::filesystem::path& file, int target) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  dup2(fd, target);
  close(fd);
  return true;
}

}  // namespace

pid_t StartProgram(const std::vector<std::string>& arguments, const std::filesystem::path& output_file,
                   const ProgramOptions& options) {
  const pid_t pid = fork();
  if (pid == 0) {
    // A crash of the program or of its child leaves no core file behind.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (!options.with_display) {
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      setenv("SDL_VIDEODRIVER", "dummy", 1);
    }
    // Nobody answers a message box or a picker in a test: the program answers
    // its boxes at once with their text on the standard error stream, cancels
    // its pickers, and the runtime logs its own boxes. A test that brings its
    // own picker on the PATH sets the answer to "boxes".
    setenv("QUENMARK_TEST_ANSWER_DIALOGS", "1", 1);
    setenv("VANTOR_MESSAGE_BOXES", "log", 1);
    for (const auto& [name, value] : options.environment) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // The title draws and presents: with the leak checker's full unwind at
    // every allocation the driver's shader compiles take minutes, so the
    // program's own exit is not leak-checked (the test binaries are). Freed
    // memory is held back 16 MiB deep: the default quarantine grows a drawing
    // title by gigabytes.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string()) +
                                     "detect_leaks=0:quarantine_size_mb=16";
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    if (!options.working_folder.empty() && chdir(options.working_folder.c_str()) != 0) _exit(126);
    if (Redirect(output_file, STDOUT_FILENO)) {
      if (options.stderr_file.empty()) {
        dup2(STDOUT_FILENO, STDERR_FILENO);
      } else {
        Redirect(options.stderr_file, STDERR_FILENO);
      }
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    // Tests reach no network beyond loopback: a player's start of the program
    // runs without the release check unless a test asks for it. The program's
    // own command lines (incident roles) take no settings.
    static char offline[] = "--check_for_updates=false";
    const bool is_quenmark = !arguments.empty() && std::filesystem::path(arguments[0]).filename() == "quenmark";
    const bool check_given = std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
      return argument.starts_with("--check_for_updates") || argument.starts_with("--release_endpoint") ||
             argument.starts_with("--incident-");
    });
    if (is_quenmark && !check_given) argv.push_back(offline);
    // The setup screen waits for the player: tests that do not look at it
    // start the title at once.
    static char no_startup_menu[] = "--show_startup_menu=false";
    const bool menu_given = std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
      return argument.starts_with("--show_startup_menu") || argument.starts_with("--incident-");
    });
    if (is_quenmark && !menu_given) argv.push_back(no_startup_menu);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

Outcome WaitForProgram(pid_t pid, std::chrono::milliseconds time_limit) {
  Outcome outcome;
  if (pid <= 0) return outcome;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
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
                   const ProgramOptions& options) {
  return WaitForProgram(StartProgram(arguments, output_file, options), options.time_limit);
}

std::vector<pid_t> ChildrenWithArgument(pid_t parent, const std::string& argument) {
  std::vector<pid_t> children;
  std::error_code error;
  for (std::filesystem::directory_iterator walk("/proc", error), end; !error && walk != end; walk.increment(error)) {
    const std::string name = walk->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (command) state ppid ...": the command may hold blanks and parentheses.
    const std::string stat = ReadText(walk->path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent) continue;
    std::istringstream command_line(ReadText(walk->path() / "cmdline"));
    for (std::string element; std::getline(command_line, element, '\0');) {
      if (element.rfind(argument, 0) == 0) {
        children.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return children;
}

pid_t WaitForChildWith(pid_t parent, const std::string& argument, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Until the child has started the executable its command line is still the parent's.
    const std::vector<pid_t> children = ChildrenWithArgument(parent, argument);
    if (!children.empty()) return children.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

bool WaitUntilEnded(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const std::filesystem::path stat = "/proc/" + std::to_string(pid) + "/stat";
  for (;;) {
    const std::string text = ReadText(stat);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || text.compare(close + 1, 3, " Z ") == 0 || text.compare(close + 1, 3, " X ") == 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool WaitUntilDataFolderFree(const std::filesystem::path& data, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const std::string lock = (data / ".quenmark.lock").string();
  for (;;) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::filesystem::path InstallCopy(const std::filesystem::path& program, const std::filesystem::path& folder) {
  const std::filesystem::path from = program.parent_path();
  std::filesystem::create_directories(folder);
  // Hard links where the file system allows them: the program is large.
  auto place = [&](const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_symlink(file)) std::filesystem::create_hard_link(file, folder / file.filename(), error);
    if (error || std::filesystem::is_symlink(file)) std::filesystem::copy_file(file, folder / file.filename());
  };
  place(program);
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(from)) {
    if (entry.path().extension() == ".so" || entry.path().filename() == "crashpad_handler") place(entry.path());
  }
  std::filesystem::copy(from / "defaults", folder / "defaults", std::filesystem::copy_options::recursive);
  return folder / program.filename();
}

std::string ProgramOutput(const std::filesystem::path& output_file, const std::filesystem::path& data_root) {
  std::string output = ReadText(output_file);
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator walk(data_root / "incidents", error), end;
       !error && walk != end; walk.increment(error)) {
    if (walk->path().filename() == "stderr.log") output += ReadText(walk->path());
  }
  return output;
}

TestFolder::TestFolder()
    : path(std::filesystem::temp_directory_path() / ("quenmark-run-" + std::to_string(std::random_device{}()))) {
  std::filesystem::create_directories(path);
}

TestFolder::~TestFolder() {
  std::error_code error;
  std::filesystem::remove_all(path, error);
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WaitForText(const std::filesystem::path& path, const std::string& text, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadText(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace quenmark::testing

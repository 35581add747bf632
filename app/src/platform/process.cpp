/*
 * Starts, watches and ends processes, and carries the way a process ended through a 32-bit exit
 * code. StartProcess fills a Process with the pid and, if the kernel grants one, a pidfd; Wait
 * reaps the child through ReapIfEnded and stores the code, so later calls answer from the object.
 * ExitProcess uses SignalOfExitCode to die by the signal that a parent's Wait maps back through
 * ExitCodeFromStatus. For arguments after the program name, QuoteArgument and SplitCommandLine are
 * two directions of one text form.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

extern char** environ;

namespace quenmark::platform {

ProcessId CurrentProcessId() { return static_cast<ProcessId>(::getpid()); }

std::uint64_t CurrentThreadId() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

// errno belongs to the calling thread and later library calls may overwrite it, so read it
// straight after the failing call.
std::uint32_t LastSystemError() { return static_cast<std::uint32_t>(errno); }

std::string SystemErrorText(std::uint32_t code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be the buffer.
  const char* text = ::strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return text ? std::string(text) : std::string("error ") + std::to_string(code);
}

namespace {

// Backslashes are counted, not copied at once, because their meaning depends on what follows:
// before a quote each is doubled and one more escapes the quote, elsewhere they stay as they are.
// One backslash and a quote thus become three backslashes and a quote. Empty text gives two
// quotes, which keeps an empty argument alive through a split.
template <typename String, typename View>
String QuoteWith(View text) {
  using Char = typename String::value_type;
  String out;
  out.reserve(text.size() + 2);
  out.push_back(Char('"'));
  std::size_t backslashes = 0;
  for (Char c : text) {
    if (c == Char('\\')) {
      ++backslashes;
    } else if (c == Char('"')) {
      out.append(backslashes * 2 + 1, Char('\\'));
      out.push_back(c);
      backslashes = 0;
    } else {
      out.append(backslashes, Char('\\'));
      out.push_back(c);
      backslashes = 0;
    }
  }
  // The closing quote comes next, so a trailing run is doubled; a single backslash at the end
  // would otherwise escape that quote.
  out.append(backslashes * 2, Char('\\'));
  out.push_back(Char('"'));
  return out;
}

}  // namespace

std::u16string QuoteArgument(std::u16string_view text) { return QuoteWith<std::u16string>(text); }

std::string QuoteArgument(std::string_view text) { return QuoteWith<std::string>(text); }

std::string BuildCommandLine(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
  std::string line = QuoteArgument(std::string_view(executable.string()));
  // Element 0 is skipped because the executable's path takes its place, as in StartProcess.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    line.push_back(' ');
    line += QuoteArgument(std::string_view(arguments[i]));
  }
  return line;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The program name: quoted up to the next quote, or up to white space; no escapes.
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program.push_back(line[i++]);
    // Steps over the closing quote, which is absent when the line ends first. Text directly after
    // it starts the first argument, even without a blank.
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !blank(line[i])) program.push_back(line[i++]);
  }
  out.push_back(program);
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    // Quotes toggle this and are dropped, so one argument may mix bare and quoted parts: a"b c"d
    // gives ab cd. An unclosed quote runs to the end of the line.
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && blank(c)) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        // Before a quote, each pair of backslashes gives one. Three give a backslash and a literal
        // quote; two give a backslash and leave the quote for the next round, where it toggles
        // quoting.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Two quotes inside a quoted part stand for one literal quote, and the part stays open.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this test, moving an object onto itself would close the descriptor it should keep.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int Descriptor::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool Descriptor::Close() {
  if (fd_ < 0) return true;
  int rc = ::close(fd_);
  // Cleared even when close fails: Linux has already freed the number, and a second close could
  // hit a descriptor opened since by another thread.
  fd_ = -1;
  return rc == 0;
}

bool CreatePipe(Pipe& pipe) {
  int fds[2];
  // The flag is set as the pipe is made, so a program started by another thread at that moment
  // cannot inherit the ends. On failure the caller's pipe is unchanged.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read = Descriptor(fds[0]);
  pipe.write = Descriptor(fds[1]);
  return true;
}

std::optional<std::size_t> PipeBytesAvailable(const Descriptor& read_end) {
  int count = 0;
  if (::ioctl(read_end.Get(), FIONREAD, &count) != 0 || count < 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

// Returns 0 once all write ends are closed and the pipe is empty, and -1 with errno on failure. It
// may return fewer bytes than size.
long ReadPipe(const Descriptor& read_end, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(read_end.Get(), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

// SIGSEGV and SIGBUS share a code, so the way back yields SIGSEGV for both. Signals without a case
// become 128 + n: SIGKILL (9) gives 137, the same as a normal exit with 137.
std::uint32_t ExitCodeFromStatus(bool killed_by_signal, int code_or_signal) {
  if (!killed_by_signal) return static_cast<std::uint32_t>(code_or_signal) & 0xFFu;
  switch (code_or_signal) {
    case SIGSEGV:
    case SIGBUS:
      return 0xC0000005u;
    case SIGILL:
      return 0xC000001Du;
    case SIGFPE:
      return 0xC0000094u;
    case SIGABRT:
      return 0xC0000409u;
    case SIGTRAP:
      return 0x80000003u;
    case SIGINT:
      return 0xC000013Au;
    default:
      return 128u + static_cast<std::uint32_t>(code_or_signal);
  }
}

int SignalOfExitCode(std::uint32_t code) {
  switch (code) {
    case 0xC0000005u: return SIGSEGV;
    case 0xC000001Du: return SIGILL;
    case 0xC0000094u: return SIGFPE;
    case 0xC0000409u: return SIGABRT;
    case 0x80000003u: return SIGTRAP;
    case 0xC000013Au: return SIGINT;
    default:
      break;
  }
  if (code <= 128 || code > 128u + static_cast<std::uint32_t>(SIGRTMAX)) return 0;
  const int signal_number = static_cast<int>(code - 128);
  // A stop signal never ends a process, and a signal with a code of its own
  // never records 128 + n: such a code comes from a normal exit.
  switch (signal_number) {
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCONT:
      return 0;
    default:
      // Mapping the signal forward again rejects codes that it would never produce. 137 leads to 9
      // and back to 137, so 9 is returned; 139 leads to SIGSEGV (11), which has its own code, so
      // the result is 0.
      return ExitCodeFromStatus(true, signal_number) == code ? signal_number : 0;
  }
}

// No destructors or atexit handlers run, hence the explicit flush. Dying by signal lets the parent
// recover codes wider than the eight bits _exit can pass. If the signal's default action does not
// end the process, as with SIGCHLD, raise returns and _exit passes the low byte.
void ExitProcess(std::uint32_t code) {
  const int signal_number = SignalOfExitCode(code);
  std::fflush(nullptr);
  if (signal_number != 0) {
    // No core file: the child's end has already been recorded.
    struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(signal_number, SIG_DFL);
    // A blocked signal would merely stay pending after raise, so it is unblocked, once the default
    // action has replaced any handler.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
  }
  ::_exit(static_cast<int>(code & 0xFFu));
}

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), exited_(other.exited_), exit_code_(other.exit_code_) {
  // A pid of 0 marks an empty object, which Wait and Terminate refuse; clearing the pidfd keeps it
  // from being closed twice.
  other.pid_ = 0;
  other.pidfd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    exited_ = other.exited_;
    exit_code_ = other.exit_code_;
    other.pid_ = 0;
    other.pidfd_ = -1;
  }
  return *this;
}

Process::~Process() { Reset(); }

// Lets go of the child without ending or reaping it, so its exit code can no longer be had through
// this object.
void Process::Reset() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = 0;
  exited_ = false;
  exit_code_ = 0;
}

namespace {

// False means waitid failed, for example because the child was already reaped. A running child
// gives true with exited untouched: info starts zeroed, and si_pid stays 0 when nothing has ended.
// Success consumes the child's status, so callers must keep the code.
bool ReapIfEnded(ProcessId pid, int pidfd, bool& exited, std::uint32_t& code) {
  siginfo_t info{};
  int rc = pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG)
                      : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  if (rc != 0) return false;
  if (info.si_pid == 0) return true;  // still running
  exited = true;
  code = ExitCodeFromStatus(info.si_code != CLD_EXITED, info.si_status);
  return true;
}

}  // namespace

WaitResult Process::Wait(int timeout_ms) {
  if (pid_ == 0) return WaitResult::kFailed;
  if (exited_) return WaitResult::kExited;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return WaitResult::kFailed;
    // Asked after a poll timeout too, so a child that ended just after it still counts as exited.
    if (!ReapIfEnded(pid_, pidfd_, exited_, exit_code_)) return WaitResult::kFailed;
    return exited_ ? WaitResult::kExited : WaitResult::kTimeout;
  }
  // Without process descriptors: poll the child every few milliseconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (!ReapIfEnded(pid_, -1, exited_, exit_code_)) return WaitResult::kFailed;
    if (exited_) return WaitResult::kExited;
    // Tested after the reaping attempt, so a timeout of 0 still checks once; a negative timeout
    // has no deadline.
    if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return WaitResult::kTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Process::Terminate() {
  // Once a child is reaped its pid may be given to another process, so nothing is sent after that.
  // Success means only that SIGKILL was sent; Wait is still needed to collect the end.
  if (pid_ == 0 || exited_) return false;
  if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
  return ::kill(static_cast<pid_t>(pid_), SIGKILL) == 0;
}

bool StartProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                  Process& process, const Descriptor* standard_handle, const std::filesystem::path& working_folder) {
  process.Reset();
  std::vector<std::string> argv_text;
  // A relative executable is found from this process's folder, also when the
  // new process starts in another one.
  std::error_code absolute_error;
  const std::filesystem::path program =
      working_folder.empty() || executable.is_absolute() ? executable : std::filesystem::absolute(executable, absolute_error);
  argv_text.push_back(program.string());
  for (std::size_t i = 1; i < arguments.size(); ++i) argv_text.push_back(arguments[i]);
  // These pointers refer into argv_text, which must be complete by now, since growing it could
  // move the strings.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    errno = rc;
    return false;
  }
  if (int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    errno = rc;
    return false;
  }
  // The posix_spawn calls return their error instead of setting errno. rc holds the first failure,
  // later steps are skipped, and errno is set after the cleanup.
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Lives until the function returns, so the duplicate is still open when the child copies it.
  Descriptor moved_handle;
  if (rc == 0 && standard_handle) {
    int fd = standard_handle->Get();
    if (fd >= 0 && fd < 3) {
      // Keep the handle out of the way of the standard descriptors being set.
      moved_handle = Descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
      fd = moved_handle.Get();
      if (fd < 0) rc = errno;
    }
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, fd, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, fd, 2);
  } else if (rc == 0) {
    rc = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of this process reaches the child, whatever its close-on-exec flag.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && !working_folder.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  // Ignored and blocked signals survive exec, so the child is given default actions and an empty
  // mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  process.pid_ = static_cast<ProcessId>(pid);
  // An unreaped child keeps its pid, so this names the right process even if it has already ended.
  // On failure the field is -1 and Wait polls with waitid.
  process.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process.pidfd_ >= 0) ::fcntl(process.pidfd_, F_SETFD, FD_CLOEXEC);
  return true;
}

bool IsProcessRunning(ProcessId pid) {
  if (pid == 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM means the process exists but may not be signalled by this user.
  return errno == EPERM;
}

ProcessEndWait WaitForProcessEnd(ProcessId pid, int timeout_ms) {
  // A larger number would turn negative as pid_t, and kill treats negative values as process
  // groups.
  if (pid == 0 || pid > static_cast<ProcessId>(std::numeric_limits<pid_t>::max())) return ProcessEndWait::kNotRunning;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  // Recomputed for each poll so that interruptions do not extend the wait, and held at 0 because
  // poll takes a negative timeout as endless.
  auto remaining_ms = [&deadline] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  };
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd >= 0) {
    Descriptor owned(pidfd);
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
      int rc = ::poll(&p, 1, remaining_ms());
      if (rc > 0) return ProcessEndWait::kEnded;
      if (rc == 0) return ProcessEndWait::kTimedOut;
      if (errno != EINTR) break;  // fall back to asking for the process below
    }
  } else if (errno == ESRCH) {
    return ProcessEndWait::kNotRunning;
  }
  // Without process descriptors: ask for the process every few milliseconds.
  if (!IsProcessRunning(pid)) return ProcessEndWait::kNotRunning;
  for (;;) {
    if (!IsProcessRunning(pid)) return ProcessEndWait::kEnded;
    if (remaining_ms() == 0) return ProcessEndWait::kTimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remaining_ms(), 20)));
  }
}

// Where the kernel's Yama module limits tracing to ancestors, this names one more process that may
// attach to the caller. The result is ignored, since kernels without Yama reject the request.
void AllowDumpsBy(ProcessId pid) {
#ifdef PR_SET_PTRACER
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
#else
  (void)pid;
#endif
}

}  // namespace quenmark::platform

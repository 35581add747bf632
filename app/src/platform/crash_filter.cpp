/*
 * Catches fatal signals, runs the installed filter and then restores the earlier action, and
 * supplies the file and process calls such a filter needs. A crash file goes through
 * OpenCrashFile, WriteCrashFile and CloseCrashFile in that order, and gets its final name only in
 * the last step. The work is done with system calls and fixed buffers, because the heap may be
 * unusable inside a handler.
 */
#include "platform/crash_filter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

extern char** environ;

namespace quenmark::platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
// Runs parallel to kSignals: entry i holds the earlier action of kSignals[i].
struct sigaction previous_actions[std::size(kSignals)];
CrashFilter installed_filter = nullptr;

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  if (installed_filter) installed_filter(signal, info, context);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] == signal) sigaction(signal, &previous_actions[i], nullptr);
  }
  // A fault runs its instruction again and meets the previous action; a
  // signal that was sent is sent again.
  if (info == nullptr || info->si_code <= 0) raise(signal);
}

}  // namespace

bool InstallCrashFilter(CrashFilter filter) {
  // Stored before the handler is registered, so a signal arriving during the loop already finds
  // the filter.
  installed_filter = filter;
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  // SA_ONSTACK uses the thread's alternate stack if it has set one up, which lets the handler run
  // after a stack overflow.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (sigaction(kSignals[i], &action, &previous_actions[i]) != 0) return false;
  }
  return true;
}

bool OpenCrashFile(CrashFile& file, const char* path) {
  file.descriptor = -1;
  std::size_t length = 0;
  while (path[length] != '\0') {
    // Leaves room for the terminator: a path may have at most 4095 characters. The suffix with its
    // own terminator takes 5 more bytes, which exactly fills the 4100 of `temporary`.
    if (length + 1 >= kCrashPathBytes) return false;
    file.target[length] = path[length];
    file.temporary[length] = path[length];
    ++length;
  }
  file.target[length] = '\0';
  const char suffix[] = ".tmp";
  for (std::size_t i = 0; i < sizeof suffix; ++i) file.temporary[length + i] = suffix[i];
  ::unlink(file.temporary);
  int fd;
  do {
    fd = ::open(file.temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  file.descriptor = fd;
  return fd >= 0;
}

bool WriteCrashFile(int file, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(file, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool CloseCrashFile(CrashFile& file) {
  if (file.descriptor < 0) return false;
  // On Linux the descriptor is released even when close reports EINTR, so that counts as closed
  // and is not retried.
  const bool closed = ::close(file.descriptor) == 0 || errno == EINTR;
  file.descriptor = -1;
  if (closed && ::rename(file.temporary, file.target) == 0) return true;
  ::unlink(file.temporary);
  return false;
}

void RemoveCrashFile(const char* path) { ::unlink(path); }

void WriteCrashStandardError(const char* bytes, std::size_t size) { WriteCrashFile(STDERR_FILENO, bytes, size); }

std::uint32_t CrashThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

int RunCrashHelper(const char* executable, char* const arguments[], char* const environment[], int timeout_ms) {
  // The helper waits on the pipe until it may read this process.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return -1;
  // _Fork runs no pthread_atfork handlers, which could wait on locks that the faulting thread
  // holds.
  const pid_t child = _Fork();
  if (child < 0) {
    ::close(gate[0]);
    ::close(gate[1]);
    return -1;
  }
  if (child == 0) {
    ::close(gate[1]);
    char byte = 0;
    // Returns on the parent's byte, or at end of file if the parent has gone. The child closed its
    // own copy of the write end above, as that copy would keep end of file from arriving.
    while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    sigset_t none;
    // The signal mask survives execve, so the signals blocked in the handler would otherwise stay
    // blocked in the helper.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(executable, arguments, environment);
    _exit(127);
  }
  ::close(gate[0]);
#ifdef PR_SET_PTRACER
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
#endif
  const char go = 1;
  while (::write(gate[1], &go, 1) < 0 && errno == EINTR) {
  }
  ::close(gate[1]);
  int status = 0;
  for (int waited = 0;; waited += 10) {
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) break;
    if (got < 0 && errno != EINTR) return -1;
    // Time is counted in 10 ms steps: with a timeout of 25 the helper is killed after three
    // pauses, at about 30 ms.
    if (waited >= timeout_ms) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    const timespec pause{0, 10'000'000};
    nanosleep(&pause, nullptr);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

char* const* ProcessEnvironment() { return environ; }

}  // namespace quenmark::platform

#include "platform/standard_error.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace quenmark::platform {

bool WriteStandardError(const void* data, std::size_t size) {
  // SIGPIPE is held back for this thread while it writes; one raised by this
  // write is taken away again, one that was already waiting stays.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);

  const char* next = static_cast<const char*>(data);
  std::size_t left = size;
  bool broken_pipe = false;
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      broken_pipe = written < 0 && errno == EPIPE;
      break;
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  if (broken_pipe && !already_pending) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return left == 0;
}

}  // namespace quenmark::platform

/*
 * Runs the opener as a direct child with its standard streams on /dev/null, then leaves the
 * reaping to a detached thread.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

extern char** environ;

namespace quenmark::platform {

bool OpenInFileManager(const std::filesystem::path& folder) {
  std::string program = "xdg-open";
  // argv points into these two strings, so both must stay alive and unchanged until posix_spawnp
  // returns.
  std::string argument = folder.string();
  char* const argv[] = {program.data(), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  // The error number comes back as the result; errno is not the thing to test here.
  const int result = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return false;
  // The opener may outlive the call by far; a thread of its own waits for it.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace quenmark::platform

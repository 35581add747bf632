/*
 * Finds the program's and user's folders and reads regular files on a POSIX system with /proc.
 * Path lookups report failure through empty paths or fall back to the current folder instead of
 * throwing on file system errors. ReadRegularFile builds on OpenRegularFile, which rejects pipes,
 * devices and folders before any byte is read.
 */
#include "vantor/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vantor::filesystem {

std::filesystem::path GetExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::filesystem::path GetExecutableFolder() {
  auto path = GetExecutablePath();
  if (path.empty()) {
    std::error_code error;
    return std::filesystem::current_path(error);
  }
  return path.parent_path();
}

std::filesystem::path GetUserFolder() {
  // Only absolute values count; an unset, empty or relative one falls through to the next choice.
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home == '/') {
    return std::filesystem::path(data_home);
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  std::error_code error;
  return std::filesystem::current_path(error);
}

// On success the caller owns the descriptor and must close it; on failure the result is -1 and
// why, if given, holds the reason.
int OpenRegularFile(const std::filesystem::path& path, ReadResult* why) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (why) *why = errno == ENOENT || errno == ENOTDIR ? ReadResult::kMissing : ReadResult::kFailed;
    return -1;
  }
  struct stat info {};
  // Checking the open descriptor rather than the path ensures that the file examined is the one
  // later read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
    ::close(fd);
    if (why) *why = ReadResult::kNotRegular;
    return -1;
  }
  if (why) *why = ReadResult::kRead;
  return fd;
}

// out changes only when the result is kRead.
ReadResult ReadRegularFile(const std::filesystem::path& path, std::size_t max_bytes, std::string& out) {
  ReadResult why = ReadResult::kFailed;
  const int fd = OpenRegularFile(path, &why);
  if (fd < 0) return why;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return ReadResult::kFailed;
  }
  if (static_cast<unsigned long long>(info.st_size) > max_bytes) {
    ::close(fd);
    return ReadResult::kTooLarge;
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t total = 0;
  while (total < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return ReadResult::kFailed;
    }
    // The file may shrink after its size was taken; the resize below then drops the unread tail.
    // Bytes added meanwhile are not read.
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  ::close(fd);
  bytes.resize(total);
  out = std::move(bytes);
  return ReadResult::kRead;
}

const char* ReadResultText(ReadResult result) {
  switch (result) {
    case ReadResult::kRead: return "read";
    case ReadResult::kMissing: return "missing";
    case ReadResult::kNotRegular: return "not a regular file";
    case ReadResult::kTooLarge: return "too large";
    case ReadResult::kFailed: return "cannot be read";
  }
  return "cannot be read";
}

}  // namespace vantor::filesystem

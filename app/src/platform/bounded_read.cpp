#include "platform/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quenmark::platform {

BoundedReadStatus ReadBoundedFile(const std::filesystem::path& path, size_t max_bytes, std::string& out) {
  int fd;
  do {
    // O_NONBLOCK: opening a FIFO planted in place of the file must not hang.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) {
      return BoundedReadStatus::NotReadable;
    }
    return BoundedReadStatus::OpenFailed;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<unsigned long long>(info.st_size) > max_bytes) {
    ::close(fd);
    return BoundedReadStatus::NotReadable;
  }
  const size_t expected = static_cast<size_t>(info.st_size);
  std::string bytes;
  bytes.resize(expected + 1);  // one byte more shows a file that grew
  size_t total = 0;
  while (total < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return BoundedReadStatus::ReadFailed;
    }
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  ::close(fd);
  if (total != expected) return BoundedReadStatus::Changed;
  bytes.resize(total);
  out = std::move(bytes);
  return BoundedReadStatus::Read;
}

}  // namespace quenmark::platform

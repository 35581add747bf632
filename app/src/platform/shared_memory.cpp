#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quenmark::platform {

bool SharedFileMapping::Map(int fd, std::size_t size) {
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  fd_ = fd;
  data_ = static_cast<std::uint8_t*>(view);
  size_ = size;
  return true;
}

bool SharedFileMapping::Create(const std::filesystem::path& path, std::size_t size) {
  Close();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The space is reserved, not only the size set: a sparse file on a full disk
  // maps, and its first write then ends the process with SIGBUS.
  if (const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); error != 0) {
    ::close(fd);
    ::unlink(path.c_str());  // created just now, by this call
    errno = error;
    return false;
  }
  return Map(fd, size);
}

bool SharedFileMapping::Open(const std::filesystem::path& path, std::size_t size) {
  Close();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != size) {
    int saved = errno ? errno : EINVAL;
    if (S_ISREG(st.st_mode)) saved = EINVAL;
    ::close(fd);
    errno = saved;
    return false;
  }
  return Map(fd, size);
}

void SharedFileMapping::Close() {
  if (data_) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
  data_ = nullptr;
  size_ = 0;
  fd_ = -1;
}

}  // namespace quenmark::platform

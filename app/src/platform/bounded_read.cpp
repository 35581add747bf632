/*
 * Opens a path, checks on the open descriptor that it is a regular file, and only then reads it:
 * whole, from the start, from the end or as a stream. The reads all start in OpenRegular, which
 * gives either a descriptor with its length or a status to hand back. The string readers fill a
 * local buffer through ReadAt and move it into `out` after reading has succeeded, so a failure
 * leaves the caller's string alone. InputFile passes its descriptor to a stream buffer instead.
 */
#include "platform/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cerrno>

namespace quenmark::platform {

namespace {

// The opened regular file and its length, or the reason there is none.
struct RegularFile {
  // Zero or more only when status is Read; the caller of OpenRegular then owns the descriptor and
  // has to close it.
  int fd = -1;
  std::uint64_t size = 0;
  BoundedReadStatus status = BoundedReadStatus::NotReadable;
};

RegularFile OpenRegular(const std::filesystem::path& path, FinalLink links) {
  RegularFile file;
  // O_NONBLOCK: opening a FIFO planted in place of the file must not hang.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == FinalLink::Refuse ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // With O_NOFOLLOW a final link fails with ELOOP, so a refused link reports the same status as
    // a missing file. Other errors, such as EACCES, become OpenFailed.
    const bool absent = errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG;
    file.status = absent ? BoundedReadStatus::NotReadable : BoundedReadStatus::OpenFailed;
    return file;
  }
  struct stat info {};
  // Checking the descriptor rather than the path means the file judged here is the one read later,
  // even if the name is replaced in between. On this exit the status keeps its initial
  // NotReadable.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
    ::close(fd);
    return file;
  }
  file.fd = fd;
  file.size = static_cast<std::uint64_t>(info.st_size);
  file.status = BoundedReadStatus::Read;
  return file;
}

// Reads up to `bytes.size()` bytes from `offset`; the count read, or -1 on an error.
long long ReadAt(int fd, std::uint64_t offset, std::string& bytes) {
  size_t total = 0;
  // pread may return fewer bytes than asked, so reading goes on until the buffer is full or the
  // file ends; the count may therefore be short without an error.
  while (total < bytes.size()) {
    const ssize_t got =
        ::pread(fd, bytes.data() + total, bytes.size() - total, static_cast<off_t>(offset + total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  return static_cast<long long>(total);
}

}  // namespace

BoundedReadStatus ReadBoundedFile(const std::filesystem::path& path, size_t max_bytes, std::string& out,
                                  FinalLink link) {
  RegularFile file = OpenRegular(path, link);
  if (file.fd < 0) return file.status;
  if (file.size > max_bytes) {
    ::close(file.fd);
    return BoundedReadStatus::NotReadable;
  }
  const size_t expected = static_cast<size_t>(file.size);
  std::string bytes;
  bytes.resize(expected + 1);  // one byte more shows a file that grew
  const long long total = ReadAt(file.fd, 0, bytes);
  ::close(file.fd);
  if (total < 0) return BoundedReadStatus::ReadFailed;
  // With a length of 100 the buffer has 101 bytes: a total of 101 means the file grew, and 99
  // means it shrank.
  if (static_cast<size_t>(total) != expected) return BoundedReadStatus::Changed;
  bytes.resize(expected);
  out = std::move(bytes);
  return BoundedReadStatus::Read;
}

BoundedReadStatus ReadFileHead(const std::filesystem::path& path, size_t max_bytes, std::string& out) {
  RegularFile file = OpenRegular(path, FinalLink::Follow);
  if (file.fd < 0) return file.status;
  std::string bytes;
  bytes.resize(static_cast<size_t>(std::min<std::uint64_t>(file.size, max_bytes)));
  const long long total = ReadAt(file.fd, 0, bytes);
  ::close(file.fd);
  if (total < 0) return BoundedReadStatus::ReadFailed;
  bytes.resize(static_cast<size_t>(total));
  out = std::move(bytes);
  return BoundedReadStatus::Read;
}

BoundedReadStatus ReadFileTail(const std::filesystem::path& path, size_t max_bytes, std::string& out,
                               std::uint64_t& size) {
  RegularFile file = OpenRegular(path, FinalLink::Follow);
  if (file.fd < 0) return file.status;
  // A file of 1000 bytes with a bound of 300 is read from offset 700; one within the bound is read
  // from 0.
  const std::uint64_t start = file.size > max_bytes ? file.size - max_bytes : 0;
  std::string bytes;
  bytes.resize(static_cast<size_t>(file.size - start));
  const long long total = ReadAt(file.fd, start, bytes);
  ::close(file.fd);
  if (total < 0) return BoundedReadStatus::ReadFailed;
  // Trims the unread end if the file was shortened after it was opened.
  bytes.resize(static_cast<size_t>(total));
  out = std::move(bytes);
  size = file.size;
  return BoundedReadStatus::Read;
}

InputFile::InputFile(const std::filesystem::path& path, FinalLink link) : std::istream(nullptr) {
  RegularFile file = OpenRegular(path, link);
  status_ = file.status;
  if (file.fd < 0) {
    setstate(std::ios::failbit);
    return;
  }
  size_ = file.size;
  // The buffer owns the descriptor from here and closes it.
  buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(file.fd, std::ios::in | std::ios::binary);
  rdbuf(buffer_.get());
}

InputFile::~InputFile() = default;

bool IsRegularFileOrMissing(const std::filesystem::path& path) {
  struct stat info {};
  // A link whose target does not exist also gives ENOENT and so counts as missing.
  if (::stat(path.c_str(), &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode);
}

}  // namespace quenmark::platform

#include "safe_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace safe_files {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// Forces a folder's entries (a name renamed into it) to the device.
std::error_code FlushFolder(const std::filesystem::path& folder) {
  int fd;
  do {
    fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastError();
  std::error_code error;
  if (::fsync(fd) != 0) error = LastError();
  ::close(fd);
  return error;
}

}  // namespace

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NewFile NewFile::Create(const std::filesystem::path& path, std::error_code& error) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  error = fd < 0 ? LastError() : std::error_code();
  return NewFile(fd);
}

std::error_code NewFile::Write(const void* data, std::size_t size) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd_, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return LastError();
    if (written == 0) return std::make_error_code(std::errc::io_error);
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

std::error_code NewFile::Close(Durability durability) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  std::error_code error;
  if (durability == Durability::kFlushed && ::fsync(fd_) != 0) error = LastError();
  // A failed close may still have closed the descriptor: it is never tried again.
  if (::close(std::exchange(fd_, -1)) != 0 && !error && errno != EINTR) error = LastError();
  return error;
}

std::error_code ReplaceFile(const std::filesystem::path& path, std::string_view bytes, Durability durability) {
  const std::filesystem::path temporary = std::filesystem::path(path).concat(".tmp");
  // A temporary left by an earlier run, or put there: the name goes, not what it names.
  // Anything that cannot be removed (a folder) makes the creation below fail.
  ::unlink(temporary.c_str());
  std::error_code error;
  NewFile file = NewFile::Create(temporary, error);
  if (error) return error;
  error = file.Write(bytes.data(), bytes.size());
  const std::error_code closed = file.Close(durability);
  if (!error) error = closed;
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = LastError();
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  if (durability == Durability::kFlushed) return FlushFolder(path.parent_path());
  return {};
}

}  // namespace safe_files

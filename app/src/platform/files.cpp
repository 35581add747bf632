/*
 * Builds durable file steps from POSIX calls and reports system failures as std::error_code
 * values. To publish a file so that it survives a power loss, flush its contents first with
 * FlushFileToDevice, then rename it with ReplaceFile or MoveNoReplace, which flush the folders but
 * not the contents. Opens go through OpenRetrying, and descriptors that need flushing end in
 * SyncAndClose. FileLock is the one object with state: its descriptor is the lock, so closing it
 * gives the lock up.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quenmark::platform {
namespace {

// Reads errno, so it has to run before any other call that may change it, such as the close on a
// failure path.
std::error_code LastError() { return {errno, std::generic_category()}; }

// O_CLOEXEC keeps the descriptor out of programs started by exec. `mode` matters only when the
// flags create a file, and the umask narrows it.
int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes the descriptor even when fsync fails, and keeps the fsync error over a later one from
// close. EINTR from close is passed over: Linux has already released the descriptor then, and a
// second close could hit one that another thread just opened.
std::error_code SyncAndClose(int fd) {
  std::error_code error;
  if (::fsync(fd) != 0) error = LastError();
  if (::close(fd) != 0 && !error && errno != EINTR) error = LastError();
  return error;
}

// A bare name such as "data.bin" has an empty parent, which open would refuse; "." is the folder
// it lies in.
std::filesystem::path ParentFolder(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// The new name is flushed before the removal of the old one. Paths are compared as text, so two
// spellings of one folder only cost a second flush.
std::error_code FlushFolders(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::path to_parent = ParentFolder(to);
  std::filesystem::path from_parent = ParentFolder(from);
  if (std::error_code error = FlushDirectory(to_parent)) return error;
  if (from_parent != to_parent) return FlushDirectory(from_parent);
  return {};
}

// Writing data, not just creating a file, lets a full disk or quota show. A write of zero bytes
// sets no errno, hence the fixed io_error.
std::error_code WriteProbeByte(int fd) {
  const unsigned char zero = 0;
  ssize_t written;
  do {
    written = ::write(fd, &zero, 1);
  } while (written < 0 && errno == EINTR);
  if (written < 0) return LastError();
  if (written != 1) return std::make_error_code(std::errc::io_error);
  return {};
}

}  // namespace

FileKind InspectNoFollow(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // ENOTDIR means that something on the way is not a folder, so nothing can exist at the path:
    // an answer, not an error.
    if (errno == ENOENT || errno == ENOTDIR) return FileKind::NotFound;
    error = LastError();
    return FileKind::NotFound;
  }
  if (S_ISLNK(info.st_mode)) return FileKind::Symlink;
  if (S_ISDIR(info.st_mode)) return FileKind::Directory;
  if (S_ISREG(info.st_mode)) return FileKind::Regular;
  return FileKind::Other;
}

FlushStatus FlushFileToDevice(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  // O_NONBLOCK: a FIFO put in the file's place refuses the opening instead of waiting.
  int fd = OpenRetrying(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    error = LastError();
    return FlushStatus::OpenFailed;
  }
  struct stat info {};
  // A device, or a FIFO that already has a reader, still opens. The type is checked on the
  // descriptor, which a later rename of the path cannot change.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = std::make_error_code(std::errc::not_supported);
    ::close(fd);
    return FlushStatus::OpenFailed;
  }
  // fsync covers the whole file, including data written earlier through other descriptors.
  error = SyncAndClose(fd);
  return error ? FlushStatus::FlushFailed : FlushStatus::Flushed;
}

std::error_code FlushDirectory(const std::filesystem::path& folder) {
  int fd = OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return LastError();
  std::error_code error = SyncAndClose(fd);
  // Some file systems cannot flush a folder handle; the rename itself is then as durable as
  // that file system allows.
  if (error == std::errc::invalid_argument) error.clear();
  return error;
}

// An error from the folder flush comes after the rename took effect: the file is at `to`, and only
// its durability is in doubt.
std::error_code ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return LastError();
  return FlushFolders(from, to);
}

std::error_code MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return LastError();
    // The file system cannot rename without replacing: a hard link refuses an existing target
    // just the same, and the old name is removed afterwards.
    if (::link(from.c_str(), to.c_str()) != 0) return LastError();
    // Until this succeeds the file has both names; a failure is reported with both still in place.
    if (::unlink(from.c_str()) != 0) return LastError();
  }
  return FlushFolders(from, to);
}

FileLock::~FileLock() { Release(); }

// The source gets -1 so that its destructor does not close the descriptor this object now owns.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and lose the lock.
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// The lock file itself stays on disk. Setting -1 makes a repeated call do nothing.
void FileLock::Release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileLock FileLock::Acquire(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  int fd = OpenRetrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = LastError();
    return FileLock();
  }
  // flock belongs to the open file description, so a second open of the same file, in this
  // process or another, is refused while this one is held.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // LOCK_NB fails at once when the lock is taken, and the separate code lets callers tell "busy"
    // from a real failure. The error is stored before close can change errno.
    error = errno == EWOULDBLOCK ? std::make_error_code(std::errc::resource_unavailable_try_again) : LastError();
    ::close(fd);
    return FileLock();
  }
  return FileLock(fd);
}

std::error_code ProbeUnnamedFile(const std::filesystem::path& folder) {
  int fd = OpenRetrying(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) {
    // Systems without O_TMPFILE answer in different ways; EISDIR, for one, comes from a kernel
    // that ignores the flag and sees a folder opened for writing. One common code lets a caller
    // turn to ProbeNamedFile.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return std::make_error_code(std::errc::not_supported);
    }
    return LastError();
  }
  if (std::error_code error = WriteProbeByte(fd)) {
    ::close(fd);
    return error;
  }
  return SyncAndClose(fd);
}

std::error_code ProbeNamedFile(const std::filesystem::path& path) {
  int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::make_error_code(std::errc::file_exists);
    return LastError();
  }
  std::error_code error;
  if (::unlink(path.c_str()) != 0) error = LastError();
  // When the name could not be removed, nothing is written and that error is returned.
  if (!error) error = WriteProbeByte(fd);
  if (error) {
    ::close(fd);
    return error;
  }
  return SyncAndClose(fd);
}

}  // namespace quenmark::platform

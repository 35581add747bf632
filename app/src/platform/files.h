#pragma once
// Durable file operations of the operating system: flushing to the storage device, atomic
// replacement, publication that never replaces, link-free inspection, exclusive folder locks
// and write probes that leave nothing behind.

#include <filesystem>
#include <system_error>

namespace quenmark::platform {

// What a path is, read without following a final symbolic link (symbolic links are the
// reparse points of this platform).
enum class FileKind { NotFound, Regular, Directory, Symlink, Other };

// Reads the kind of `path` itself. A missing path or a missing folder on the way is
// NotFound; any other failure is reported in `error` (and the result is then NotFound).
FileKind InspectNoFollow(const std::filesystem::path& path, std::error_code& error);

// Outcome of forcing a file's contents to the storage device.
enum class FlushStatus { Flushed, OpenFailed, FlushFailed };

// Opens an existing regular file for writing (never creating it, never through a final link,
// never waiting on a FIFO), forces its data to the storage device and closes it. `error`
// holds the system error on failure.
FlushStatus FlushFileToDevice(const std::filesystem::path& path, std::error_code& error);

// Forces a folder's entries (names created, renamed or removed in it) to the storage device.
std::error_code FlushDirectory(const std::filesystem::path& folder);

// Moves `from` over `to`, replacing a file there in one step, then makes the change durable by
// flushing the folders involved.
std::error_code ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to` only when nothing exists at `to` (the move fails with file_exists
// rather than replace a file that appeared meanwhile), then flushes the folders involved.
std::error_code MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// An exclusive lock on a lock file: held while this object lives, by one open file
// description, so neither another process nor a second open in this process can take it.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }

  // Opens (creating it empty when absent, never truncating, never through a link) and locks
  // `path`. On failure the returned lock is not held and `error` says why; a lock held
  // elsewhere is reported as errc::resource_unavailable_try_again.
  static FileLock Acquire(const std::filesystem::path& path, std::error_code& error);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  void Release();
  int fd_ = -1;
};

// Proves that a file can be created in `folder` and written and flushed there, using a file
// that never has a name, so no probe is left behind even when the process dies during it.
// Returns errc::not_supported when the file system offers no unnamed files.
std::error_code ProbeUnnamedFile(const std::filesystem::path& folder);

// The same proof with a named file that must not exist yet: it is created exclusively, its
// name removed at once (so it vanishes when the handle closes), then written and flushed.
// A name that is already taken is reported as errc::file_exists.
std::error_code ProbeNamedFile(const std::filesystem::path& path);

}  // namespace quenmark::platform

// Writing the files a stand-in keeps without following a link put in their
// place and without waiting on a FIFO (see README.md).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace safe_files {

// Whether a written file is forced to the storage device before it counts as written.
enum class Durability { kNone, kFlushed };

// A file created by this process, open for writing.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile();
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Creates `path` only where nothing has that name yet, never through a link, without
  // blocking and not inherited by child processes. Not open on failure, with `error` set.
  static NewFile Create(const std::filesystem::path& path, std::error_code& error);

  bool is_open() const { return fd_ >= 0; }
  // Writes all `size` bytes.
  std::error_code Write(const void* data, std::size_t size);
  // Flushes to the device when asked, then closes; the first failure of either.
  std::error_code Close(Durability durability);

 private:
  explicit NewFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Replaces `path` with `bytes` through "<path>.tmp", removed first when present (never
// what a link there names), created as a NewFile and renamed over `path`. With
// kFlushed the file and then its folder are forced to the device. On failure `path` is
// unchanged, the temporary is removed and the error says why.
std::error_code ReplaceFile(const std::filesystem::path& path, std::string_view bytes,
                            Durability durability = Durability::kNone);

}  // namespace safe_files

#pragma once
// Reading a file that comes from outside (mods, downloads, earlier sessions, logs): opened
// without blocking, so a FIFO planted in its place never hangs the program, used only when
// it is a regular file, and read with a bound checked on the opened file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <string>

namespace quenmark::platform {

enum class BoundedReadStatus {
  Read,         // `out` holds what was asked for
  NotReadable,  // missing, a refused symbolic link, not a regular file, or larger than the bound
  OpenFailed,   // it exists but cannot be opened (permissions, ...)
  ReadFailed,   // reading stopped with an error before the end
  Changed,      // the file's length changed while it was read
};

// The most a settings file (quenmark.toml and its kin) may hold.
inline constexpr size_t kMaxSettingsFileBytes = 4u * 1024u * 1024u;

// Whether a link in the final component is followed (settings files, logs) or refused
// (mods, downloads).
enum class FinalLink { Refuse, Follow };

// Reads `path` into `out` (replaced only on success) when it is a regular file of at most
// `max_bytes` bytes. By default the final component is never followed when it is a link.
BoundedReadStatus ReadBoundedFile(const std::filesystem::path& path, size_t max_bytes, std::string& out,
                                  FinalLink link = FinalLink::Refuse);

// Reads at most the first `max_bytes` of `path` into `out` (replaced only on success) when,
// after following links, it is a regular file; a longer file gives its first bytes.
BoundedReadStatus ReadFileHead(const std::filesystem::path& path, size_t max_bytes, std::string& out);

// Reads at most the last `max_bytes` of `path` into `out` (replaced only on success) when,
// after following links, it is a regular file; `size` gets the file's length when it was
// opened. Bytes appended while it is read are left out.
BoundedReadStatus ReadFileTail(const std::filesystem::path& path, size_t max_bytes, std::string& out,
                               std::uint64_t& size);

// Whether `path`, after following links, is a regular file or missing: what may be
// created or appended to as a file without a FIFO or device taking the bytes (or the
// opening waiting for a reader). Opening it never blocks.
bool IsRegularFileOrMissing(const std::filesystem::path& path);

// A file from outside opened for streaming: opened without blocking and usable only when,
// after following links (or refusing a final link, by `link`), it is a regular file, so a
// large file is read in blocks instead of whole. When it is not, the stream is failed from
// the start (`!in`, `is_open()` false) and `status()` says why.
class InputFile : public std::istream {
 public:
  explicit InputFile(const std::filesystem::path& path, FinalLink link = FinalLink::Follow);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const { return buffer_ != nullptr && buffer_->is_open(); }
  BoundedReadStatus status() const { return status_; }
  // The file's length when it was opened.
  std::uint64_t size() const { return size_; }

 private:
  std::unique_ptr<std::filebuf> buffer_;
  BoundedReadStatus status_ = BoundedReadStatus::NotReadable;
  std::uint64_t size_ = 0;
};

}  // namespace quenmark::platform

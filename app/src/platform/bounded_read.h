#pragma once
// Reading a file that comes from outside (mods, downloads, earlier sessions, logs): opened
// without blocking, so a FIFO planted in its place never hangs the program, used only when
// it is a regular file, and read with a bound checked on the opened file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

}  // namespace quenmark::platform

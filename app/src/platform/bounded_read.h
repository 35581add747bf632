#pragma once
// Reading a whole small file that comes from outside (mods, downloads): never through a
// symbolic link, only a regular file, and bounded by a size checked on the opened file.

#include <cstddef>
#include <filesystem>
#include <string>

namespace quenmark::platform {

enum class BoundedReadStatus {
  Read,         // `out` holds the whole file
  NotReadable,  // missing, a symbolic link, not a regular file, or larger than the bound
  OpenFailed,   // it exists but cannot be opened (permissions, ...)
  ReadFailed,   // reading stopped with an error before the end
  Changed,      // the file's length changed while it was read
};

// Reads `path` into `out` (replaced only on success) when it is a regular file of at most
// `max_bytes` bytes. The final component is never followed when it is a link.
BoundedReadStatus ReadBoundedFile(const std::filesystem::path& path, size_t max_bytes, std::string& out);

}  // namespace quenmark::platform

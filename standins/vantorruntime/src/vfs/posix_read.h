// Positioned reads of a host file descriptor, repeated until done.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace vantor::filesystem::detail {

// Reads up to length bytes at offset; answers the count (short at the end of
// the file) or -1 on an error.
inline int64_t ReadAt(int fd, uint64_t offset, void* buffer, size_t length) {
  size_t total = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (total < length) {
    const ssize_t got = ::pread(fd, out + total, length - total, static_cast<off_t>(offset + total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(total);
}

}  // namespace vantor::filesystem::detail

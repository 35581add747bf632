// Writing to this process's own standard error: the supervisor passes its
// child's output on to whoever started the program.
#pragma once

#include <cstddef>

namespace quenmark::platform {

// Writes all the bytes to standard error, retrying short and interrupted
// writes. False when they could not all be written (closed stream, a reader
// that went away); a vanished reader never ends this process (no SIGPIPE).
bool WriteStandardError(const void* data, std::size_t size);

}  // namespace quenmark::platform

// Host folders the runtime knows, and reading a file that comes from outside.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace vantor::filesystem {

// The folder holding the running executable.
std::filesystem::path GetExecutableFolder();
// The full path of the running executable.
std::filesystem::path GetExecutablePath();
// The per-user folder applications keep their data under ($XDG_DATA_HOME, or
// ~/.local/share; the working folder when neither can be found).
std::filesystem::path GetUserFolder();

// The most a settings file may hold.
inline constexpr std::size_t kMaxConfigBytes = 4u * 1024u * 1024u;

// Why a file from outside was not read.
enum class ReadResult { kRead, kMissing, kNotRegular, kTooLarge, kFailed };
// Reads `path` into `out` (replaced only on success) when, after following links, it is
// a regular file of at most `max_bytes` bytes. Opened without blocking, so a FIFO put in
// its place is refused rather than waited on.
ReadResult ReadRegularFile(const std::filesystem::path& path, std::size_t max_bytes, std::string& out);
// Opens `path` for reading without blocking and returns its descriptor when, after
// following links, it is a regular file; -1 otherwise, with `why` (when given) saying
// why. For a file read in pieces (a package, a disc image) instead of whole; the caller
// closes the descriptor.
int OpenRegularFile(const std::filesystem::path& path, ReadResult* why = nullptr);
// The reason as the refusals say it ("not a regular file", ...).
const char* ReadResultText(ReadResult result);

}  // namespace vantor::filesystem

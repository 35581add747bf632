#pragma once
// Writing the program's own files where another process may have put something in their
// place first (the data, session, cache and frame folders are open to the player and to
// anything running as the player): no file is opened through a symbolic link, no opening
// waits for the reader of a FIFO, and a file that is replaced is written whole under a
// temporary name created exclusively, then renamed over it. A rename replaces a link that
// stands at the target; what the link names is never touched.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string_view>
#include <system_error>

#include "platform/bounded_read.h"

namespace quenmark::platform {

// How an OutputFile opens its name.
enum class OutputMode {
  // Added to the end of what a regular file holds, created when missing. A link, a FIFO, a
  // device or a folder at the name is refused and left as it is.
  Append,
  // A new file in place of whatever the name held: that is removed first without following
  // it (a link goes, what it names stays), then the file is created exclusively.
  Recreate,
  // A new file at a name that must be free: a name already taken, in any form, is refused
  // with errc::file_exists and left as it is.
  Exclusive,
};

// Whether a finished file is forced to the storage device (and, once renamed, its folder).
enum class Flush { ToDevice, No };

// A file the program writes, opened as `mode` says. When the opening is refused the stream
// is failed from the start and `error()` says why.
class OutputFile : public std::ostream {
 public:
  OutputFile();
  explicit OutputFile(const std::filesystem::path& path, OutputMode mode = OutputMode::Append);
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens `path` in place of what was open; the stream is failed when it is refused.
  void open(const std::filesystem::path& path, OutputMode mode = OutputMode::Append);
  // Writes what is buffered and closes; a failed write leaves the stream failed.
  void close();
  bool is_open() const { return buffer_ != nullptr && buffer_->is_open(); }
  // Why the last opening was refused; empty while a file is open.
  std::error_code error() const { return error_; }
  // Writes what is buffered, forces it to the storage device when asked and closes the
  // file. Empty when every byte written since the opening reached the file.
  std::error_code Finish(Flush flush);

 private:
  std::unique_ptr<std::filebuf> buffer_;
  std::error_code error_;
};

// The same opening for code that writes through C's stdio: the file opened as OutputFile
// opens it, or null when it is refused (`error`, when given, says why). The caller closes
// it with fclose.
std::FILE* OpenOutputStdio(const std::filesystem::path& path, OutputMode mode = OutputMode::Recreate,
                           std::error_code* error = nullptr);

// What becomes of a file found at a replacement's temporary name.
enum class StaleTemporary {
  Remove,  // left by an earlier run (or planted): removed without following it
  Refuse,  // the step stops: the replacement fails with errc::file_exists
};

// The step of a replacement that failed.
enum class ReplaceStep { None, Write, Move };

struct ReplaceResult {
  ReplaceStep failed = ReplaceStep::None;
  std::error_code error;
  explicit operator bool() const { return failed == ReplaceStep::None; }
};

// A file replaced whole: written to `temporary` (opened as OutputMode::Recreate or
// Exclusive says, by `stale`), then moved over `target` by Commit. The target itself is
// never opened; until Commit it keeps what it held. A temporary that was created and not
// moved is removed when the replacement ends.
class FileReplacement : public OutputFile {
 public:
  FileReplacement(std::filesystem::path target, std::filesystem::path temporary,
                  StaleTemporary stale = StaleTemporary::Remove);
  ~FileReplacement() override;

  // Finishes the temporary (Write) and renames it over the target, flushing the folder when
  // `flush` asks for the device (Move).
  ReplaceResult Commit(Flush flush);

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  bool created_ = false;
};

// Replaces `target` by `bytes` through `temporary`, as FileReplacement does.
ReplaceResult ReplaceFileContents(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                  std::string_view bytes, Flush flush,
                                  StaleTemporary stale = StaleTemporary::Remove);

// Copies `source` into a new file at `target` opened as `mode` (Recreate or Exclusive).
// The source is opened without blocking and read only when it is a regular file (a final
// link refused or followed, by `source_link`). On a failure a target that was created is
// removed again.
std::error_code CopyToNewFile(const std::filesystem::path& source, const std::filesystem::path& target,
                              OutputMode mode, FinalLink source_link = FinalLink::Refuse);

}  // namespace quenmark::platform

#include "platform/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace quenmark::platform {

namespace {

using Buffer = __gnu_cxx::stdio_filebuf<char>;

// The refusals that have no error number of their own on this system.
enum class Refusal { NotRegular = 1, Link = 2, Unreadable = 3 };

class RefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "quenmark file write"; }
  std::string message(int value) const override {
    switch (static_cast<Refusal>(value)) {
      case Refusal::Link: return "a symbolic link stands at the name";
      case Refusal::Unreadable: return "the file cannot be opened for reading";
      case Refusal::NotRegular: break;
    }
    return "not a regular file";
  }
};

std::error_code Refused(Refusal refusal) {
  static const RefusalCategory category;
  return {static_cast<int>(refusal), category};
}

std::error_code LastError() { return {errno, std::generic_category()}; }

// A descriptor for writing `path` as `mode` says, or -1 with the reason in `error`.
int OpenOutput(const std::filesystem::path& path, OutputMode mode, std::error_code& error) {
  error.clear();
  // O_NONBLOCK: a FIFO without a reader refuses the opening instead of waiting for one.
  // O_NOFOLLOW: a link at the name is never opened, so what it names is never written.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  if (mode == OutputMode::Append) {
    flags |= O_APPEND;
  } else {
    flags |= O_EXCL;
  }
  // A folder at the name stays; the exclusive opening below then says that the name is taken.
  if (mode == OutputMode::Recreate) ::unlink(path.c_str());
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (mode == OutputMode::Append && errno == ELOOP) {
      error = Refused(Refusal::Link);
    } else if (mode == OutputMode::Append && errno == ENXIO) {
      error = Refused(Refusal::NotRegular);  // a FIFO without a reader
    } else {
      error = LastError();
    }
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = LastError();
    ::close(fd);
    return -1;
  }
  // Only an appended name can be something other than the file just created.
  if (!S_ISREG(info.st_mode)) {
    error = Refused(Refusal::NotRegular);
    ::close(fd);
    return -1;
  }
  return fd;
}

void RemoveName(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace

OutputFile::OutputFile() : std::ostream(nullptr) { setstate(std::ios::failbit); }

OutputFile::OutputFile(const std::filesystem::path& path, OutputMode mode) : OutputFile() { open(path, mode); }

OutputFile::~OutputFile() = default;

void OutputFile::open(const std::filesystem::path& path, OutputMode mode) {
  close();
  const int fd = OpenOutput(path, mode, error_);
  if (fd < 0) {
    setstate(std::ios::failbit);
    return;
  }
  const std::ios::openmode open_mode =
      std::ios::out | std::ios::binary | (mode == OutputMode::Append ? std::ios::app : std::ios::openmode{});
  // The buffer owns the descriptor from here and closes it.
  buffer_ = std::make_unique<Buffer>(fd, open_mode);
  rdbuf(buffer_.get());
  clear();
}

void OutputFile::close() {
  if (!buffer_) return;
  // The closed buffer stays in place, so a later write fails instead of reaching nothing.
  if (buffer_->close() == nullptr) setstate(std::ios::failbit);
}

std::error_code OutputFile::Finish(Flush flush) {
  if (!is_open()) {
    setstate(std::ios::failbit);
    return error_ ? error_ : std::make_error_code(std::errc::bad_file_descriptor);
  }
  std::error_code error;
  if (!*this || buffer_->pubsync() != 0) error = std::make_error_code(std::errc::io_error);
  if (!error && flush == Flush::ToDevice) {
    const int fd = static_cast<Buffer*>(buffer_.get())->fd();
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) error = LastError();
  }
  close();
  if (!error && fail()) error = std::make_error_code(std::errc::io_error);
  if (error) setstate(std::ios::failbit);
  return error;
}

std::FILE* OpenOutputStdio(const std::filesystem::path& path, OutputMode mode, std::error_code* error) {
  std::error_code reason;
  std::FILE* file = nullptr;
  const int fd = OpenOutput(path, mode, reason);
  if (fd >= 0) {
    file = ::fdopen(fd, mode == OutputMode::Append ? "ab" : "wb");
    if (file == nullptr) {
      reason = LastError();
      ::close(fd);
      if (mode != OutputMode::Append) RemoveName(path);
    }
  }
  if (error != nullptr) *error = reason;
  return file;
}

FileReplacement::FileReplacement(std::filesystem::path target, std::filesystem::path temporary,
                                 StaleTemporary stale)
    : target_(std::move(target)), temporary_(std::move(temporary)) {
  open(temporary_, stale == StaleTemporary::Remove ? OutputMode::Recreate : OutputMode::Exclusive);
  created_ = is_open();
}

FileReplacement::~FileReplacement() {
  if (!created_) return;
  close();
  RemoveName(temporary_);
}

ReplaceResult FileReplacement::Commit(Flush flush) {
  if (std::error_code error = Finish(flush)) return {ReplaceStep::Write, error};
  // Forced to the device, the rename is the platform's replacement, which flushes the folder.
  std::error_code moved;
  if (flush == Flush::ToDevice) {
    moved = ReplaceFile(temporary_, target_);
  } else if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    moved = LastError();
  }
  if (moved) return {ReplaceStep::Move, moved};
  created_ = false;
  return {};
}

ReplaceResult ReplaceFileContents(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                  std::string_view bytes, Flush flush, StaleTemporary stale) {
  FileReplacement out(target, temporary, stale);
  if (!out.is_open()) return {ReplaceStep::Write, out.error()};
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out.Commit(flush);
}

std::error_code CopyToNewFile(const std::filesystem::path& source, const std::filesystem::path& target,
                              OutputMode mode, FinalLink source_link) {
  InputFile in(source, source_link);
  if (!in) {
    return Refused(in.status() == BoundedReadStatus::OpenFailed ? Refusal::Unreadable : Refusal::NotRegular);
  }
  OutputFile out(target, mode);
  if (!out) return out.error();
  std::vector<char> block(64 * 1024);
  std::error_code error;
  while (!error) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) out.write(block.data(), got);
    if (in.bad()) error = std::make_error_code(std::errc::io_error);
    if (!out) error = std::make_error_code(std::errc::io_error);
    if (got == 0 || in.eof()) break;
  }
  if (!error) error = out.Finish(Flush::No);
  if (error) {
    out.close();
    RemoveName(target);
  }
  return error;
}

}  // namespace quenmark::platform

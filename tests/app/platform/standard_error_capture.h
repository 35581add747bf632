// What this process writes to its standard error while the capture lives, kept in a
// file of its own: where a test answers the program's message boxes, the caption and
// the text of each box go there ("caption: text" and a line break).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quenmark::testing {

class StandardErrorCapture {
 public:
  StandardErrorCapture()
      : path_(std::filesystem::temp_directory_path() /
              ("stderr-capture-" + std::to_string(::getpid()) + "-" + std::to_string(Next()) + ".txt")) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
  }
  ~StandardErrorCapture() {
    Stop();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  // Puts standard error back; what was written meanwhile.
  const std::string& Stop() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      std::ifstream in(path_, std::ios::binary);
      text_.assign(std::istreambuf_iterator<char>(in), {});
    }
    return text_;
  }
 private:
  static int Next() {
    static std::atomic<int> next{0};
    return next++;
  }

  std::filesystem::path path_;
  int saved_ = -1;
  std::string text_;
};

}  // namespace quenmark::testing

// What someone may have put at the name of a file a stand-in writes, or at the
// temporary it writes first: a link to a file of the player's, which must stay
// byte for byte as it was, or a FIFO, which must not hold the writer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>

namespace planted_files {

enum class Kind { kLink, kFifo };

struct Planting {
  const char* what;
  Kind kind;
  bool at_temporary;  // at "<name>.tmp" rather than at the name itself
};

inline constexpr Planting kPlantings[] = {
    {"link at the file", Kind::kLink, false},
    {"link at its temporary", Kind::kLink, true},
    {"FIFO at the file", Kind::kFifo, false},
    {"FIFO at its temporary", Kind::kFifo, true},
};

inline constexpr const char* kVictimText = "the player's own text\n";

inline std::filesystem::path Temporary(const std::filesystem::path& file) {
  return std::filesystem::path(file).concat(".tmp");
}

inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Plants at `file` (or its temporary) and returns where; `victim` is written with
// kVictimText first, and a link names it.
inline std::filesystem::path Plant(const Planting& planting, const std::filesystem::path& file,
                                   const std::filesystem::path& victim) {
  const std::filesystem::path at = planting.at_temporary ? Temporary(file) : file;
  std::filesystem::create_directories(at.parent_path());
  std::ofstream(victim, std::ios::binary | std::ios::trunc) << kVictimText;
  if (planting.kind == Kind::kLink) {
    std::filesystem::create_symlink(victim, at);
  } else if (::mkfifo(at.c_str(), 0600) != 0) {
    throw std::filesystem::filesystem_error("cannot make a FIFO", at, std::error_code(errno, std::generic_category()));
  }
  return at;
}

// Runs `write` and answers whether it ended within a generous limit. A writer that
// waits on the FIFO at `planted` is released by opening the FIFO's reading end, so a
// failing case fails instead of hanging the test program.
inline bool EndsWithoutWaiting(const std::function<void()>& write, const std::filesystem::path& planted) {
  std::future<void> done = std::async(std::launch::async, write);
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
  const int reader = ::open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  done.wait();
  if (reader >= 0) ::close(reader);
  return false;
}

}  // namespace planted_files

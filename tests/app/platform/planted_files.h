#pragma once
// What another process can put where the program reads or writes a file of its own: a link
// to a file of the player's, a FIFO, a link to a FIFO, a file left from before or a folder.
// The player's file lets a test see whether anything was written through a link.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/bounded_read.h"

namespace quenmark::platform::testing {

enum class Plant { LinkToPlayerFile, Fifo, LinkToFifo, LeftOverFile, Folder };

inline constexpr char kPlayerText[] = "the player's own text\n";
inline constexpr char kLeftOverText[] = "left from an earlier run\n";

// What a regular file holds, links followed; empty for anything else, which is never
// waited on (a FIFO that a faulty write left in place must not hang the test itself).
inline std::string ReadAll(const std::filesystem::path& path) {
  std::string text;
  ReadBoundedFile(path, 1024 * 1024, text, FinalLink::Follow);
  return text;
}

// Runs `call` on a thread of its own with a generous limit: an opening that waits for the
// other end of `fifo` is reported as a failure and then released by opening that end,
// instead of hanging the test.
inline void RunWithoutWaiting(const std::function<void()>& call, const std::filesystem::path& fifo) {
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the opening waited for the other end of a FIFO";
    const int release = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    done.wait();
    if (release >= 0) ::close(release);
  }
  runner.join();
  done.get();
}

// A scratch folder with the player's file and a FIFO, removed afterwards.
class PlantingFolder {
 public:
  PlantingFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenmark-planted-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::ofstream(player_file(), std::ios::binary) << kPlayerText;
    if (::mkfifo(fifo().c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  ~PlantingFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  PlantingFolder(const PlantingFolder&) = delete;
  PlantingFolder& operator=(const PlantingFolder&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path player_file() const { return root_ / "player.txt"; }
  std::filesystem::path fifo() const { return root_ / "planted.fifo"; }

  // Puts `plant` at `at` (a FIFO at `at` is the one a test releases when it hangs).
  void Put(Plant plant, const std::filesystem::path& at) const {
    switch (plant) {
      case Plant::LinkToPlayerFile: std::filesystem::create_symlink(player_file(), at); break;
      case Plant::Fifo:
        std::filesystem::remove(fifo());
        if (::mkfifo(at.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        if (at != fifo()) std::filesystem::create_symlink(at, fifo());
        break;
      case Plant::LinkToFifo: std::filesystem::create_symlink(fifo(), at); break;
      case Plant::LeftOverFile: std::ofstream(at, std::ios::binary) << kLeftOverText; break;
      case Plant::Folder:
        std::filesystem::create_directories(at / "inside");
        break;
    }
  }

  bool PlayerFileUnchanged() const { return ReadAll(player_file()) == kPlayerText; }

 private:
  std::filesystem::path root_;
};

inline bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error));
}

}  // namespace quenmark::platform::testing

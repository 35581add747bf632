// Finds out, in the background, whether a newer release of the program has
// been published, and remembers the answer in the data folder's
// "menu-updates.json" so a start within six hours of a check stays offline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "release_listing.h"

namespace launcher_updates {

struct Clocks {
  std::function<std::int64_t()> unix_seconds;  // seconds since 1970-01-01 UTC
  std::function<std::int64_t()> monotonic_ns;
};
Clocks SystemClocks();

// Used on the UI thread only; the request runs on a detached worker that
// meets the checker only in the shared mailbox.
class Checker {
 public:
  enum class Status : std::uint32_t { Checking = 0, Current = 1, Newer = 2, NoRelease = 3, Incomparable = 4 };
  using Fetch = std::function<std::optional<std::string>()>;

  struct Mailbox {
    std::mutex mutex;
    bool ready = false;
    std::optional<std::string> result;
  };

  Checker(std::string current_version, std::filesystem::path state_path, Fetch fetch, std::string release_base,
          Clocks clocks = SystemClocks());
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  void Start();
  bool CanCheckNow() const;
  void CheckNow();
  void Poll();
  void Ignore();
  bool IsIgnored() const;
  void SaveState() const;

  Status status() const { return status_; }
  const Release& release() const { return release_; }
  std::int64_t next_check() const { return next_check_; }

 private:
  void ReadState();
  void SetStatusFromComparison();

  std::string current_version_;
  std::filesystem::path state_path_;
  Fetch fetch_;
  std::string release_base_;
  Clocks clocks_;
  std::shared_ptr<Mailbox> mailbox_;
  std::int64_t manual_after_ = 0;
  std::int64_t next_check_ = 0;
  std::string release_json_;
  std::string ignored_;
  Release release_;
  Status status_ = Status::NoRelease;
};

}  // namespace launcher_updates

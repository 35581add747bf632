// The background game-files check: one worker at a time, the saved result
// reused while the game copy is unchanged, the report handed over under a
// mutex with a completion count the UI thread polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "game_files/files_check.h"

namespace quenmark::game_files {

class Checker {
 public:
  using Callback = std::function<void(const Report&)>;

  Checker();
  explicit Checker(ManifestView manifest);
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Stops a previous run, then checks `location` on a new worker; the report
  // is loaded from and saved to `report_path` (empty: neither). Throws
  // std::system_error when called on the worker or no thread can start.
  void Start(std::filesystem::path location, std::filesystem::path report_path, bool recheck, Callback callback);
  void Stop();
  std::optional<Report> Result() const;
  // Marks the last report as shown and saves it again.
  void MarkNotified();

  bool running() const { return running_.load(); }
  uint64_t completed() const { return completed_.load(); }

 private:
  void Run(bool recheck, const Callback& callback);
  void Save(const std::string& fingerprint, const Report& report);
  std::optional<Report> Reuse(const std::string& fingerprint) const;

  const ManifestView manifest_;
  std::filesystem::path location_;
  std::filesystem::path report_path_;
  std::string fingerprint_;
  std::thread worker_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> completed_{0};
  mutable std::mutex mutex_;
  std::optional<Report> last_;
};

}  // namespace quenmark::game_files

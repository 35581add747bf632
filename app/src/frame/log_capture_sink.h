// Keeps the newest log records of the run in memory for the console overlay.
// One sink per run is added to every logger right after logging is set up; the
// frame and every console overlay it opens share it.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vantor {

struct LogRecord {
  spdlog::level::level_enum level = spdlog::level::info;
  std::string logger;  // the log category, e.g. "core"
  std::string text;    // the formatted line, without trailing line breaks
};

class LogCaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::size_t kCapacity = 2048;

  LogCaptureSink() = default;

  // A consistent copy of what the ring holds, taken under the ring lock.
  struct Snapshot {
    std::vector<LogRecord> records;  // oldest first
    std::uint64_t total = 0;         // records captured since creation
  };
  Snapshot Capture() const;

  // Reading in place: calls visit(record) for each retained record, oldest
  // first, with the ring lock held; answers the running total.
  template <typename Visit>
  std::uint64_t ForEach(Visit&& visit) const {
    std::lock_guard<std::mutex> lock(ring_lock_);
    const std::size_t start = static_cast<std::size_t>((head_ + kCapacity - count_) % kCapacity);
    for (std::uint64_t i = 0; i < count_; ++i) visit(ring_[(start + i) % kCapacity]);
    return total_;
  }

  // The console overlay's reading: replaces `out` with the retained records
  // (any record type with level, logger and text), oldest first; answers the
  // running total.
  template <typename Record>
  std::uint64_t CopyRecords(std::vector<Record>& out) const {
    out.clear();
    out.reserve(kCapacity);
    return ForEach([&out](const LogRecord& record) {
      Record copy;
      copy.level = static_cast<decltype(copy.level)>(record.level);
      copy.logger = record.logger;
      copy.text = record.text;
      out.push_back(std::move(copy));
    });
  }

  std::uint64_t head() const;
  std::uint64_t count() const;
  std::uint64_t total() const;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override {}

 private:
  std::array<LogRecord, kCapacity> ring_{};
  std::uint64_t head_ = 0;   // slot of the next record, below kCapacity
  std::uint64_t count_ = 0;  // valid records, at most kCapacity
  std::uint64_t total_ = 0;  // records since creation, never reset
  mutable std::mutex ring_lock_;
};

}  // namespace vantor

/*
 * Turns log messages into plain records in a fixed ring, where a new record replaces the oldest
 * once the ring is full. Writers and readers meet only at the ring lock, so a reader sees the
 * slots and the three counters in agreement.
 */
#include "frame/log_capture_sink.h"

#include <spdlog/details/log_msg.h>

#include <utility>

namespace vantor {

void LogCaptureSink::sink_it_(const spdlog::details::log_msg& message) {
  std::string logger(message.logger_name.data(), message.logger_name.size());
  spdlog::memory_buf_t formatted;
  // Formatting comes before the ring lock is taken, so a reader holds up a writer only for the
  // moves into the slot.
  formatter_->format(message, formatted);
  std::string text(formatted.data(), formatted.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();

  std::lock_guard<std::mutex> lock(ring_lock_);
  LogRecord& slot = ring_[head_];
  slot.level = message.level;
  slot.logger = std::move(logger);
  slot.text = std::move(text);
  // After slot 2047 the head returns to 0; from then on the count stays at 2048 and the head is
  // also the oldest record.
  head_ = (head_ + 1) % kCapacity;
  if (count_ < kCapacity) ++count_;
  ++total_;
}

LogCaptureSink::Snapshot LogCaptureSink::Capture() const {
  Snapshot snapshot;
  snapshot.records.reserve(kCapacity);
  snapshot.total = ForEach([&snapshot](const LogRecord& record) { snapshot.records.push_back(record); });
  return snapshot;
}

std::uint64_t LogCaptureSink::head() const {
  std::lock_guard<std::mutex> lock(ring_lock_);
  return head_;
}

std::uint64_t LogCaptureSink::count() const {
  std::lock_guard<std::mutex> lock(ring_lock_);
  return count_;
}

std::uint64_t LogCaptureSink::total() const {
  std::lock_guard<std::mutex> lock(ring_lock_);
  return total_;
}

}  // namespace vantor

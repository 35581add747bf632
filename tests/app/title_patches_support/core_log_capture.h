// Captures the lines logged on the "core" category while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <vantor/logging.h>

namespace quenmark::testing {

// The sink is registered for exactly the object's lifetime, so lines logged before or after it are
// not seen.
class CoreLogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  CoreLogCapture() : sink_(std::make_shared<Sink>()) {
    vantor::RegisterLogCategory("core");
    vantor::AddSink(sink_);
  }
  ~CoreLogCapture() { vantor::RemoveSink(sink_); }
  // A copy would share the sink, and the first of the two to die would end the capture for both.
  CoreLogCapture(const CoreLogCapture&) = delete;
  CoreLogCapture& operator=(const CoreLogCapture&) = delete;

  // Returns a copy made under the lock, so callers can walk it while other threads go on logging.
  std::vector<Line> Lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // The texts of the lines that contain needle.
  std::vector<std::string> Matching(const std::string& needle) const {
    std::vector<std::string> found;
    for (const Line& line : Lines()) {
      if (line.text.find(needle) != std::string::npos) found.push_back(line.text);
    }
    return found;
  }
  void Clear() {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // Guards lines against readers, which do not hold the mutex that base_sink takes around
    // sink_it_.
    mutable std::mutex lines_mutex;
    std::vector<Line> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      if (message.logger_name != "core") return;
      std::lock_guard lock(lines_mutex);
      // The payload is only a view of the logger's buffer, so the text is copied.
      lines.push_back({message.level, std::string(message.payload.begin(), message.payload.end())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace quenmark::testing

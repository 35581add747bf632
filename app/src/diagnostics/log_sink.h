// The report log sink: watches the log lines for the two facts crash reports
// need that are only ever said in the log. A "[FATAL] " line becomes the
// fatal fingerprint (so that crashes of one cause group together whatever
// their addresses), the "fatal" tag and context; a module the runtime refused
// for its devkit encryption key becomes the "dlc_devkit" tag, the game
// context's "devkit_modules" and a call of the application's handler.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

namespace quenmark::report_context {

struct LineClass {
  bool fatal = false;
  std::string message;  // the line without "[FATAL] " (when fatal)
  bool devkit_module = false;
  std::string module_name;  // when devkit_module
};

// Classifies one payload; `armed` carries the devkit-key load failure from one
// line to the module-registration line that follows it.
LineClass ClassifyLogLine(bool& armed, std::string_view payload);

// The fatal message with guest addresses ("0x…") and long numbers ("…")
// replaced, so that one cause gives one fingerprint.
std::string NormalizeFingerprint(std::string_view text);

class LogSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override {}

 private:
  bool armed_ = false;
};

// Adds the process's one sink to the runtime's loggers; later calls do nothing.
void InstallLogSink();

}  // namespace quenmark::report_context

/*
 * Turns runtime log lines into facts for crash reports. A payload that passes the level gate is
 * classified, and what it yields goes into the process store under the store's mutex. A fatal
 * message takes one line, while a refused module takes two, linked by the sink's armed flag.
 * spdlog's base_sink holds its own mutex around sink_it_, and that mutex guards the flag.
 */
#include "diagnostics/log_sink.h"

#include <cstdlib>
#include <memory>

#include <sentry.h>
#include <vantor/logging.h>

#include "diagnostics/report_context.h"
#include "reporting/state.h"

namespace quenmark::report_context {
namespace {

constexpr std::string_view kFatalPrefix = "[FATAL] ";
constexpr std::string_view kLoadFailedPrefix = "XEX load failed with code ";
constexpr std::string_view kDevkitPhrase = "devkit encryption key";
constexpr std::string_view kRegisteringPrefix = "Registering module: ";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsHexByte(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsDigitByte(char c) { return c >= '0' && c <= '9'; }

}  // namespace

LineClass ClassifyLogLine(bool& armed, std::string_view payload) {
  LineClass line;
  if (payload.starts_with(kFatalPrefix)) {
    line.fatal = true;
    line.message = std::string(payload.substr(kFatalPrefix.size()));
    return line;
  }
  // Both texts must be present, so a load that failed for another reason does not arm the sink.
  if (payload.starts_with(kLoadFailedPrefix) && payload.find(kDevkitPhrase) != std::string_view::npos) {
    armed = true;
    return line;
  }
  // Disarms even when the name turns out empty, so one failure accounts for at most one module.
  if (armed && payload.starts_with(kRegisteringPrefix)) {
    armed = false;
    std::string_view name = payload.substr(kRegisteringPrefix.size());
    if (name.size() >= 2) {
      // A name such as "a.xex (b)" is cut to "a.xex".
      if (std::size_t open = name.find(" ("); open != std::string_view::npos) name = name.substr(0, open);
    }
    if (!name.empty()) {
      line.devkit_module = true;
      line.module_name = std::string(name);
    }
  }
  return line;
}

// Works in one pass: "at 0x82001234 id 12345678" becomes "at 0x… id …".
std::string NormalizeFingerprint(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // A match may start only at a word boundary, so "x12345678" is copied unchanged.
    if (i > 0 && IsWordByte(text[i - 1])) {
      out += c;
      ++i;
      continue;
    }
    if (c == '0' && i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && IsHexByte(text[i + 2])) {
      i += 2;
      while (i < text.size() && IsHexByte(text[i])) ++i;
      out += "0x";
      out += kEllipsis;
      continue;
    }
    if (IsHexByte(c)) {
      std::size_t end = i;
      bool digit = false;
      while (end < text.size() && IsHexByte(text[end])) digit |= IsDigitByte(text[end++]);
      // Eight or more hex digits with a decimal digit among them and a word end after them:
      // "deadbeef", "1234567" and "12345678z" all stay.
      if (end - i >= 8 && digit && (end == text.size() || !IsWordByte(text[end]))) {
        out += kEllipsis;
        i = end;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

void LogSink::sink_it_(const spdlog::details::log_msg& message) {
  // While armed, lower levels pass too, so that the registration line is seen whatever its level.
  if (message.level <= spdlog::level::info && !armed_) return;
  const std::string_view payload(message.payload.data(), message.payload.size());
  LineClass line = ClassifyLogLine(armed_, payload);
  Store& store = ProcessStore();
  if (line.fatal) {
    std::lock_guard lock(store.mutex);
    store.fatal_fingerprint = NormalizeFingerprint(line.message);
    SetTag(store, "fatal", store.fatal_fingerprint);
    SetContext(store, "fatal", {{"message", line.message}});
    if (!store.fatal_fingerprint.empty() && reporting::IsActive()) {
      sentry_set_fingerprint("fatal", store.fatal_fingerprint.c_str(), nullptr);
    }
    return;
  }
  if (!line.devkit_module) return;
  DevkitHandler handler;
  {
    std::lock_guard lock(store.mutex);
    store.devkit_modules.push_back(line.module_name);
    SetTag(store, "dlc_devkit", JoinNames(store.devkit_modules, kTagLimit));
    SetContext(store, "game", {{"devkit_modules", JoinNames(store.devkit_modules, kContextLimit)}});
    // Copied under the lock so that the call below can run without it.
    handler = store.devkit_handler;
  }
  // Outside the store's lock but inside the sink's: the handler must not log.
  if (handler) handler(line.module_name);
}

void InstallLogSink() {
  // The static's initialiser runs once, even when several threads call at the same time.
  static const bool installed = [] {
    vantor::AddSink(std::make_shared<LogSink>());
    return true;
  }();
  (void)installed;
}

}  // namespace quenmark::report_context

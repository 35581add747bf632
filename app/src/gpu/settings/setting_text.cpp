/*
 * Turns setting texts into values and back, and gets warnings about bad texts into the log even
 * when they arise before it is open. The number parsers report failure through their result and
 * leave the caller's value alone; the boolean one falls back to false and warns. Warnings share
 * one mutex-guarded store of the names already warned about and the lines still waiting for the
 * log.
 */
#include "gpu/settings/setting_text.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <utf8cpp/utf8.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include "gpu/host/core_log.h"

namespace gpu {

namespace {

struct HeldWarnings {
  std::mutex mutex;
  std::set<std::string, std::less<>> logged;  // setting names already told about
  std::vector<std::string> held;               // lines written before the log was up
};

HeldWarnings& Warnings() {
  static HeldWarnings warnings;
  return warnings;
}

}  // namespace

bool ParseBoolSetting(std::string_view name, std::string_view text) {
  if (text == "1" || text == "yes" || text == "true") return true;
  if (text == "0" || text == "no" || text == "false") return false;
  HeldWarnings& warnings = Warnings();
  std::string line = fmt::format(
      "[quenmark] Setting {}: {} is not a truth value (1, yes, true, 0, no, false); it counts as false", name,
      QuoteJson(text));
  {
    // The block ends before WarnAboutSetting, which locks the same non-recursive mutex. A second
    // bad text under a known name stays silent, even if the text differs.
    std::lock_guard lock(warnings.mutex);
    if (!warnings.logged.emplace(name).second) return false;
  }
  WarnAboutSetting(std::move(line));
  return false;
}

void WarnAboutSetting(std::string line) {
  {
    HeldWarnings& warnings = Warnings();
    // The logger is checked under the lock so that no line joins the list after
    // LogHeldSettingWarnings has emptied it.
    std::lock_guard lock(warnings.mutex);
    // The command line and the configuration are read before the log opens.
    if (host::CoreLogger() == nullptr) {
      warnings.held.push_back(std::move(line));
      return;
    }
  }
  host::CoreLogger()->warn("{}", line);
}

void LogHeldSettingWarnings() {
  auto* logger = host::CoreLogger();
  if (logger == nullptr) return;
  std::vector<std::string> held;
  {
    HeldWarnings& warnings = Warnings();
    std::lock_guard lock(warnings.mutex);
    // The swap empties the shared list, so a second call repeats no line, and the logging below
    // runs without the lock.
    held.swap(warnings.held);
  }
  for (const std::string& line : held) logger->warn("{}", line);
}

bool ParseInt32Setting(std::string_view text, std::int32_t& value) {
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) at = 1;
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
  // Accumulated as a negative number, whose range holds the smallest value.
  std::int64_t number = 0;
  // This is 2147483648, the magnitude of the smallest value: "-2147483648" is accepted,
  // "2147483648" fails the check after the loop. Comparing after each digit also keeps number far
  // below the 64-bit limit, however long the text.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    number = number * 10 + (text[at] - '0');
    if (number > kLimit) return false;
  }
  if (!negative && number == kLimit) return false;
  value = static_cast<std::int32_t>(negative ? -number : number);
  return true;
}

bool ParseDoubleSetting(std::string_view text, double& value) {
  const std::string copy(text);
  // strtod stops at a null character, so a text with one inside is refused here rather than
  // converted in part.
  if (copy.empty() || copy.size() != std::char_traits<char>::length(copy.c_str())) return false;
  char* end = nullptr;
  const double converted = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() || *end != '\0') return false;
  value = converted;
  return true;
}

const char* PrintBoolSetting(bool value) { return value ? "true" : "false"; }

std::string PrintDoubleSetting(double value) { return fmt::format("{:f}", value); }

std::string QuoteJson(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid), '?');
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  for (const char c : valid) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be
      // negative, count as below 0x20 and become "?".
      out += '?';
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace gpu

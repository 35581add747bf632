#pragma once
// How the renderer's settings read and write their values as text, and the
// JSON strings of the settings description.

#include <cstdint>
#include <string>
#include <string_view>

namespace gpu {

// "1", "yes" and "true" are true; every other text is false. A text that is
// none of "1", "yes", "true", "0", "no", "false" is logged once per setting
// name, so a misspelt value ("True") does not switch a setting off unseen.
// A line for a text read before the log was open is held until
// LogHeldSettingWarnings.
bool ParseBoolSetting(std::string_view name, std::string_view text);
// Logs a warning about a setting's text, or holds it until
// LogHeldSettingWarnings while the log is not open.
void WarnAboutSetting(std::string line);
// Writes the held lines, once the log is open.
void LogHeldSettingWarnings();
// An optional "-" and decimal digits; the text after the digits is ignored
// ("12px" is 12). False, leaving value unchanged, without a digit or when the
// number does not fit a signed 32-bit integer.
bool ParseInt32Setting(std::string_view text, std::int32_t& value);
// The whole text as strtod converts it; false, leaving value unchanged, when
// nothing or not everything was converted.
bool ParseDoubleSetting(std::string_view text, double& value);
const char* PrintBoolSetting(bool value);
// Six decimals, as the C format "%f".
std::string PrintDoubleSetting(double value);

// text as a JSON string: backslashes and double quotes escaped, characters
// below 0x20 and bytes that are not valid UTF-8 written as "?".
std::string QuoteJson(std::string_view text);

}  // namespace gpu

#pragma once
// Small JSON text helpers for the renderer's one-line records: every record the
// host writes must parse, whatever texts the callers hand in.

#include <string>
#include <string_view>

namespace gpu::host {

// Appends text as the inside of a JSON string (quotes, backslashes and control
// characters escaped; other bytes copied, so UTF-8 passes through).
void AppendJsonEscaped(std::string& out, std::string_view text);
// text as a quoted JSON string.
std::string JsonString(std::string_view text);
// True when text is exactly one JSON value.
bool IsJsonValue(std::string_view text);
// True when text is a non-empty list of JSON object members without braces.
bool IsJsonMembers(std::string_view text);
// text itself when it is one JSON value, "null" when it is empty, otherwise the
// text as a JSON string, so that it can be inserted raw into a record.
std::string JsonValueOrString(std::string_view text);

}  // namespace gpu::host

#pragma once
// Small JSON text helpers for the renderer's one-line records: every record the
// host writes must parse, whatever texts the callers hand in. Strings are
// written by the JSON library's serialiser; bytes that are not valid UTF-8
// become U+FFFD, so a record is always valid UTF-8.

#include <string>
#include <string_view>

namespace gpu::host {

// Appends text as the inside of a JSON string (quotes, backslashes and control
// characters escaped, invalid UTF-8 replaced, valid UTF-8 copied).
void AppendJsonEscaped(std::string& out, std::string_view text);
// text as a quoted JSON string.
std::string JsonString(std::string_view text);
// text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);
// True when text is exactly one JSON value.
bool IsJsonValue(std::string_view text);
// True when text is a non-empty list of JSON object members without braces.
bool IsJsonMembers(std::string_view text);
// text itself when it is one JSON value (also once its invalid UTF-8 is
// replaced), "null" when it is empty, otherwise the text as a JSON string, so
// that it can be inserted raw into a record.
std::string JsonValueOrString(std::string_view text);
// text itself when it is a list of JSON members, also once its invalid UTF-8 is
// replaced; otherwise the one member name holding text as a JSON string.
std::string JsonMembersOr(std::string_view name, std::string_view text);

}  // namespace gpu::host

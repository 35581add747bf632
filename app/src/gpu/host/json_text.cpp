/*
 * Builds and checks JSON fragments through the JSON library, so that text from callers can go into
 * a record unquoted where that is possible. The two fallback functions try the text as it stands,
 * then with its invalid UTF-8 replaced, and last as a quoted string.
 */
#include "gpu/host/json_text.h"

#include <nlohmann/json.hpp>
#include <utf8cpp/utf8.h>

#include <iterator>

namespace gpu::host {

void AppendJsonEscaped(std::string& out, std::string_view text) {
  const std::string quoted = JsonString(text);
  // The quoted form is at least "", so cutting one character from each end leaves the inside,
  // which may be empty.
  out.append(quoted, 1, quoted.size() - 2);
}

std::string JsonString(std::string_view text) {
  // Indent -1 keeps the result on one line; without the replace handler dump throws on invalid
  // UTF-8.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(out));
  return out;
}

bool IsJsonValue(std::string_view text) {
  if (text.empty()) return false;
  return nlohmann::json::accept(text.begin(), text.end());
}

bool IsJsonMembers(std::string_view text) {
  if (text.empty()) return false;
  std::string object;
  object.reserve(text.size() + 2);
  // The braces let the parser judge the list: "a":1 is no JSON value alone, but {"a":1} is.
  object += '{';
  object += text;
  object += '}';
  return nlohmann::json::accept(object);
}

std::string JsonValueOrString(std::string_view text) {
  if (text.empty()) return "null";
  if (IsJsonValue(text)) return std::string(text);
  std::string repaired = ValidUtf8(text);
  if (IsJsonValue(repaired)) return repaired;
  return JsonString(text);
}

std::string JsonMembersOr(std::string_view name, std::string_view text) {
  if (IsJsonMembers(text)) return std::string(text);
  std::string repaired = ValidUtf8(text);
  if (IsJsonMembers(repaired)) return repaired;
  return JsonString(name) + ":" + JsonString(text);
}

}  // namespace gpu::host

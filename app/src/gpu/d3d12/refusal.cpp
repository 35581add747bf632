/*
 * Builds the JSON text of refusals. The two writers fill the report and return false, so a caller
 * can return the call directly; they insert their strings unescaped, so free text has to pass
 * through EscapeRequested first.
 */
#include "gpu/d3d12/refusal.h"

#include <fmt/format.h>

#include <utf8.h>

#include <algorithm>
#include <iterator>

namespace gpu::d3d12 {

bool WriteRefusal(std::string& report, std::string_view outcome, std::string_view reason, std::uint32_t hresult) {
  report = fmt::format(R"({{"{}":false,"reason":"{}","hresult":{}}})", outcome, reason, hresult);
  return false;
}

bool WriteInitializeRefusal(std::string& report, std::string_view operation, std::uint32_t hresult) {
  report = fmt::format(R"({{"operation":"{}","hresult":{},"hresult_failed":{},"readiness_criteria_met":false}})",
                       operation, hresult, (hresult & 0x80000000u) != 0);
  return false;
}

std::string EscapeRequested(std::string_view text) {
  const std::string_view cut = text.substr(0, std::min<std::size_t>(text.size(), 256));
  std::string valid;
  // Runs after the cut, which may split a multi-byte character at byte 256; the broken tail then
  // becomes a question mark.
  utf8::replace_invalid(cut.begin(), cut.end(), std::back_inserter(valid), '?');
  std::string out;
  for (const char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32) {
      out += '?';
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace gpu::d3d12

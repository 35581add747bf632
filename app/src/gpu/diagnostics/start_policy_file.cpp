/*
 * Turns the policy text into a map that owns its strings, then checks that map for the first
 * required key with no value.
 */
#include "gpu/diagnostics/start_policy_file.h"

namespace gpu {

StartPolicyFields ParseStartPolicyText(std::string_view text) {
  StartPolicyFields fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no LF left the rest becomes empty, so an unterminated last line is still parsed and
    // ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    // Only the first TAB splits, so later TABs stay in the value.
    fields.insert_or_assign(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
  }
  return fields;
}

std::string MissingStartPolicyField(const StartPolicyFields& fields) {
  for (std::string_view key : kStartPolicyKeys) {
    const auto found = fields.find(key);
    if (found == fields.end() || found->second.empty()) return "policy-field-missing-" + std::string(key);
  }
  return {};
}

}  // namespace gpu

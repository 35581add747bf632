#pragma once
// The start policy's description file "policy.tsv": one `key` TAB `value` per
// line, the last line of a key wins, and seven keys are required.

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace gpu {

inline constexpr std::array<std::string_view, 7> kStartPolicyKeys = {
    "policy", "vs_cache", "ps_cache", "vs_ucode_sha256", "ps_ucode_sha256", "vs_dxil_sha256", "ps_dxil_sha256"};

using StartPolicyFields = std::map<std::string, std::string, std::less<>>;

// Every key and its last value. LF ends a line, a CR before it (or at the end
// of the last line) is dropped; empty lines and lines without a TAB are skipped.
StartPolicyFields ParseStartPolicyText(std::string_view text);
// "policy-field-missing-" and the first required key that is absent or empty;
// empty when all seven are there.
std::string MissingStartPolicyField(const StartPolicyFields& fields);

}  // namespace gpu

// Semantic versions of program releases: parsing, precedence and the rule
// that decides whether a published release is newer than the running one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_updates {

// Numbers stay digit texts, so any number of digits compares correctly.
struct Version {
  std::string major;
  std::string minor;
  std::string patch;
  std::vector<std::string> prerelease;
};

std::optional<Version> ParseVersion(std::string_view text);
// -1, 0 or 1 as a ranks below, equal to or above b; absent when either is invalid.
std::optional<int> ComparePrecedence(std::string_view a, std::string_view b);
bool IsLegacyVersion(std::string_view text);
// True when the candidate is newer than the current version.
std::optional<bool> CompareVersions(std::string_view current, std::string_view candidate);
std::string EscapeTag(std::string_view tag);

}  // namespace launcher_updates

/*
 * Turns version text into digit strings and pre-release identifiers, then ranks versions by them.
 * ParseVersion is the gate: ComparePrecedence gives an order only when both texts parse, and it
 * stops at the first difference in major, minor, patch or pre-release. CompareVersions sits on
 * top; it settles pairs drawn from two fixed lists first and leaves the others to
 * ComparePrecedence. EscapeTag stands apart and only prepares a tag for use in a URL.
 */
#include "release_version.h"

#include <algorithm>
#include <array>
#include <regex>

namespace launcher_updates {
namespace {

constexpr std::size_t kMaxVersionText = 64;

// The regex is compiled on the first call and reused afterwards. Groups 1 to 3 are the numbers and
// group 4 is the pre-release text without its hyphen; text after "+" has no group, so it never
// affects the order.
const std::regex& VersionPattern() {
  static const std::regex pattern(
      R"(^([0-9]+)\.([0-9]+)\.([0-9]+)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)",
      std::regex::ECMAScript);
  return pattern;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool HasLeadingZero(std::string_view digits) { return digits.size() > 1 && digits.front() == '0'; }

int Sign(int value) { return (value > 0) - (value < 0); }

// Needs digits without leading zeros, which ParseVersion ensures: then the longer text is the
// larger number, so "10" beats "9" by length, and equal lengths compare as text.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

int CompareIdentifiers(std::string_view a, std::string_view b) {
  const bool a_digits = AllDigits(a);
  const bool b_digits = AllDigits(b);
  if (a_digits && b_digits) return CompareNumbers(a, b);
  // A numeric identifier ranks below one with letters, so "2" against "beta" gives -1.
  if (a_digits != b_digits) return a_digits ? -1 : 1;
  return Sign(a.compare(b));
}

std::string_view WithoutLeadingV(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

bool IsOneZeroVersion(std::string_view text) {
  constexpr std::array<std::string_view, 4> kVersions{"1.0.0-beta.1", "1.0.0", "1.0.1", "1.0.2"};
  return std::find(kVersions.begin(), kVersions.end(), text) != kVersions.end();
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionText) return std::nullopt;
  // The match results point into this string, so it must be a named copy that outlives them.
  const std::string rest(WithoutLeadingV(text));
  std::smatch match;
  if (!std::regex_match(rest, match, VersionPattern())) return std::nullopt;
  Version version{match[1].str(), match[2].str(), match[3].str(), {}};
  if (HasLeadingZero(version.major) || HasLeadingZero(version.minor) || HasLeadingZero(version.patch)) {
    return std::nullopt;
  }
  if (match[4].matched) {
    const std::string identifiers = match[4].str();
    std::size_t start = 0;
    // Cuts at each dot: "beta.1" gives "beta" with start 0 and dot 4, then "1" from start 5, where
    // no further dot ends the loop.
    while (true) {
      const std::size_t dot = identifiers.find('.', start);
      std::string identifier = identifiers.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // "beta.01" is rejected, while "0" and "01a" pass.
      if (AllDigits(identifier) && HasLeadingZero(identifier)) return std::nullopt;
      version.prerelease.push_back(std::move(identifier));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  return version;
}

std::optional<int> ComparePrecedence(std::string_view a, std::string_view b) {
  const auto left = ParseVersion(a);
  const auto right = ParseVersion(b);
  if (!left || !right) return std::nullopt;
  for (const auto field : {&Version::major, &Version::minor, &Version::patch}) {
    if (const int order = CompareNumbers((*left).*field, (*right).*field); order != 0) return order;
  }
  // A version without pre-release identifiers ranks above one with them.
  if (left->prerelease.empty() != right->prerelease.empty()) return left->prerelease.empty() ? 1 : -1;
  const std::size_t shared = std::min(left->prerelease.size(), right->prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (const int order = CompareIdentifiers(left->prerelease[i], right->prerelease[i]); order != 0) return order;
  }
  // When the shared identifiers are equal, the longer list wins: "1.0.0-beta" ranks below
  // "1.0.0-beta.1".
  if (left->prerelease.size() == right->prerelease.size()) return 0;
  return left->prerelease.size() < right->prerelease.size() ? -1 : 1;
}

bool IsLegacyVersion(std::string_view text) {
  constexpr std::array<std::string_view, 8> kLegacy{"0.1.0-beta.2", "0.1.0-beta.3", "0.2.0-beta.1", "0.2.0-beta.2",
                                                    "0.3.0-beta",   "0.4.0-beta",   "0.4.1-beta",   "0.4.2-beta"};
  return std::find(kLegacy.begin(), kLegacy.end(), text) != kLegacy.end();
}

std::optional<bool> CompareVersions(std::string_view current, std::string_view candidate) {
  current = WithoutLeadingV(current);
  candidate = WithoutLeadingV(candidate);
  // The early beta line was numbered below 1.0 but released after it.
  if (IsOneZeroVersion(current) && IsLegacyVersion(candidate)) return true;
  if (IsLegacyVersion(current) && IsOneZeroVersion(candidate)) return false;
  // The candidate goes first, so a positive order means it is newer. Equal versions give false;
  // text that does not parse gives no value at all.
  const auto order = ComparePrecedence(candidate, current);
  if (!order) return std::nullopt;
  return *order > 0;
}

std::string EscapeTag(std::string_view tag) {
  std::string escaped;
  escaped.reserve(tag.size());
  for (const char c : tag) {
    // A bare "+" can be read as a space in a URL query, so "v1.0.0+5" becomes "v1.0.0%2B5".
    if (c == '+') {
      escaped += "%2B";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace launcher_updates

// One published release as the release-hosting web API describes it, and the
// rules by which a listing is accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher_updates {

struct Release {
  std::string version;           // the tag without one leading "v"
  std::string page_url;          // release base + "tag/" + escaped tag
  std::string installer_url;     // empty when the release has no installer
  std::string portable_url;      // empty when the release has no portable archive
  std::string installer_sha256;  // 64 lower-case hex digits, or empty
  std::uint64_t installer_size = 0;

  bool operator==(const Release&) const = default;
};

inline constexpr std::size_t kMaxListingBytes = 1024 * 1024;

// `release_base` is the address of the repository's release pages, ending in "/".
// Returns nothing for a listing that is not an acceptable release; throws the
// JSON library's error when the listing is malformed.
std::optional<Release> ParseRelease(std::string_view body, std::string_view release_base);

}  // namespace launcher_updates

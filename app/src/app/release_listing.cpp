/*
 * Turns the JSON text of one release into a Release, or refuses it. A draft, a prerelease or a tag
 * that is no version refuses the whole listing, while an unsuitable asset is merely skipped, so an
 * accepted release may have no download at all. Missing required fields and wrong types throw to
 * the caller.
 */
#include "release_listing.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "release_version.h"

namespace launcher_updates {
namespace {

constexpr std::string_view kInstallerName = "QuenmarkInstaller.exe";
constexpr std::string_view kPortableName = "quenmark-recomp-win-amd64.zip";
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::uint64_t kMaxInstallerSize = 1024ull * 1024 * 1024;

// Only an absent key gives the empty text; a value of another type, null included, throws and so
// ends the whole parse.
std::string TextOrEmpty(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? std::string() : found->get<std::string>();
}

bool IsLowerHexDigest(std::string_view digest) {
  // The size test requires 7 + 64 = 71 characters, so the offset past the prefix is in range.
  return digest.size() == kDigestPrefix.size() + 64 && digest.starts_with(kDigestPrefix) &&
         std::all_of(digest.begin() + static_cast<std::ptrdiff_t>(kDigestPrefix.size()), digest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void TakeInstallerDigest(const nlohmann::json& asset, Release& release) {
  // Fetched as plain JSON so that null or another type does not throw: the installer then keeps
  // its address but has no digest or size.
  const nlohmann::json digest = asset.value("digest", nlohmann::json());
  const nlohmann::json size = asset.value("size", nlohmann::json());
  if (!digest.is_string() || !size.is_number_unsigned()) return;
  const auto& text = digest.get_ref<const std::string&>();
  const auto bytes = size.get<std::uint64_t>();
  if (!IsLowerHexDigest(text) || bytes < 1 || bytes > kMaxInstallerSize) return;
  release.installer_sha256 = text.substr(kDigestPrefix.size());
  release.installer_size = bytes;
}

}  // namespace

std::optional<Release> ParseRelease(std::string_view body, std::string_view release_base) {
  if (body.size() > kMaxListingBytes) return std::nullopt;
  const nlohmann::json listing = nlohmann::json::parse(body);
  if (listing.at("draft").get<bool>()) return std::nullopt;
  if (listing.at("prerelease").get<bool>()) return std::nullopt;
  const auto tag = listing.at("tag_name").get<std::string>();
  if (!ParseVersion(tag)) return std::nullopt;

  Release release;
  // "v1.4.0" gives version "1.4.0", while the addresses below are built from the full tag.
  release.version = tag.starts_with('v') ? tag.substr(1) : tag;
  const std::string escaped_tag = EscapeTag(tag);
  release.page_url = std::string(release_base) + "tag/" + escaped_tag;
  const std::string download_base = std::string(release_base) + "download/" + escaped_tag + "/";

  const nlohmann::json& assets = listing.at("assets");
  if (!assets.is_array()) return std::nullopt;
  for (const nlohmann::json& asset : assets) {
    if (!asset.is_object()) continue;
    if (TextOrEmpty(asset, "state") != "uploaded") continue;
    const std::string name = TextOrEmpty(asset, "name");
    if (name != kInstallerName && name != kPortableName) continue;
    std::string url = TextOrEmpty(asset, "browser_download_url");
    // The address must be exactly the one built from release_base and the tag, so a listing cannot
    // direct a download elsewhere.
    if (url != download_base + name) continue;
    if (name == kInstallerName) {
      release.installer_url = std::move(url);
      TakeInstallerDigest(asset, release);
    } else {
      release.portable_url = std::move(url);
    }
  }
  return release;
}

}  // namespace launcher_updates

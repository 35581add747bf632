/*
 * Vets a planned migration source before it is inventoried: it passes, is skipped, or is refused
 * with an exception. Both ends are guarded and made canonical first, because the nesting tests
 * compare them as paths; presence and kind are looked at only afterwards. The helper that turns a
 * destination text into a path also serves the publishing of inventory entries.
 */
#include "data/sources.h"

#include <stdexcept>

#include "data/environment.h"
#include "data/guards.h"
#include "data/paths.h"

namespace quenmark::data {

std::filesystem::path InventoryDestination(const std::filesystem::path& destination, const std::string& text) {
  if (text.empty()) return destination;
  std::filesystem::path relative = PathFromUtf8(text);
  // Joining with a rooted path would drop the data folder: "/data" / "/etc" yields "/etc".
  if (HasRootName(relative) || relative.has_root_directory()) {
    throw std::runtime_error("Absolute destination in migration inventory");
  }
  for (const std::filesystem::path& element : relative) {
    if (element == "." || element == "..") throw std::runtime_error("Invalid migration inventory destination");
  }
  return destination / relative;
}

CheckedSource CheckMigrationSource(const nlohmann::json& source, const std::filesystem::path& destination) {
  CheckedSource checked;
  std::filesystem::path from = PathFromUtf8(source.at("from").get<std::string>());
  GuardPath(from);
  checked.from = CanonicalPath(from);

  std::filesystem::path to = InventoryDestination(destination, source.at("to").get<std::string>());
  GuardPath(to);
  checked.to = CanonicalPath(to);

  // Each end lying within the other means both are one folder, which is skipped. One-way nesting,
  // such as /a and /a/b, throws.
  const bool source_in_destination = IsWithin(checked.from, checked.to);
  const bool destination_in_source = IsWithin(checked.to, checked.from);
  if (source_in_destination && destination_in_source) {
    checked.skip = true;
    return checked;
  }
  if (source_in_destination || destination_in_source) {
    throw std::runtime_error("Migration source and destination overlap: " + Utf8Path(checked.from) + " / " +
                             Utf8Path(checked.to));
  }
  // Tested before the kind is read, so an absent source with an unknown kind is skipped, not
  // refused.
  if (InspectPath(checked.from) == PathType::NotFound) {
    checked.skip = true;
    return checked;
  }

  checked.kind = source.at("kind").get<std::string>();
  if (checked.kind == "guest") {
    if (InspectPath(checked.from) != PathType::Directory) {
      throw std::runtime_error("Legacy guest root is not a directory: " + Utf8Path(checked.from));
    }
    return checked;
  }
  if (checked.kind != "dlc" && checked.kind != "logs" && checked.kind != "mods" && checked.kind != "config" &&
      checked.kind != "bundled_mod") {
    throw std::runtime_error("Unknown migration source kind");
  }
  checked.destination = PathFromUtf8(source.at("to").get<std::string>());
  return checked;
}

}  // namespace quenmark::data

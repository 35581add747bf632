#pragma once
// Migration sources: the checks each planned source passes before it is inventoried (where its
// two ends resolve, whether they nest, whether the source is there at all), and the data-folder
// destination of a relative destination text.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace quenmark::data {

// A source that passed its checks.
struct CheckedSource {
  bool skip = false;                  // the ends are one folder, or the source is absent: nothing to inventory
  std::string kind;                   // set unless skipped
  std::filesystem::path from;         // the canonical source end
  std::filesystem::path to;           // the canonical destination end
  std::filesystem::path destination;  // kinds other than "guest": the relative destination of the root entry
};

// Applies the source checks to one source object against the canonical data folder. Throws
// "Migration source and destination overlap: " + from + " / " + to, "Legacy guest root is not a
// directory: " + from, "Unknown migration source kind", and the path guard's messages.
CheckedSource CheckMigrationSource(const nlohmann::json& source, const std::filesystem::path& destination);

// The data folder joined with a relative destination text (the data folder itself for an empty
// text). Throws "Absolute destination in migration inventory" for a rooted text and
// "Invalid migration inventory destination" for a "." or ".." element.
std::filesystem::path InventoryDestination(const std::filesystem::path& destination, const std::string& text);

}  // namespace quenmark::data

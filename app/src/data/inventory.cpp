/*
 * Flattens the folders and files of the planned sources into one JSON array of from/to records.
 * InventorySources checks each source, then sends a guest root through a filter on its direct
 * children and any other kind straight to the recursive InventoryEntry. Both routes append to the
 * same two arrays, one for recorded items and one for those left out. The order of the sources and
 * the sorted children fix the order of the records, so a second scan of unchanged folders gives an
 * equal array.
 */
#include "data/inventory.h"

#include <utf8.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/environment.h"
#include "data/fingerprint.h"
#include "data/guards.h"
#include "data/sources.h"

namespace quenmark::data {
namespace {

constexpr char kStageFolderName[] = ".stfs_stage";

// A name as UTF-16 code units, the order the system lists folders in; a name that is not
// UTF-8 keeps its bytes, one unit each.
std::u16string SortKey(const std::filesystem::path& name) {
  const std::string text = Utf8Path(name);
  // UTF-16 order differs from UTF-8 byte order above the basic plane: U+1F600 becomes D83D DE00
  // and sorts before U+FF01, while its first UTF-8 byte F0 would put it after EF.
  if (utf8::is_valid(text.begin(), text.end())) return utf8::utf8to16(text);
  return std::u16string(text.begin(), text.end());
}

// The children of a folder in ascending name order, compared by UTF-16 code units.
std::vector<std::filesystem::path> SortedChildren(const std::filesystem::path& folder) {
  // The directory iterator promises no order, so the children are collected and sorted. Each key
  // is made once here instead of at every comparison.
  std::vector<std::pair<std::u16string, std::filesystem::path>> keyed;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
    keyed.emplace_back(SortKey(entry.path().filename()), entry.path());
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::filesystem::path> children;
  children.reserve(keyed.size());
  for (auto& [key, path] : keyed) children.push_back(std::move(path));
  return children;
}

bool IsHexDigits(const std::string& text, std::size_t count) {
  if (text.size() != count) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Guest data sits in folders directly below the guest root; anything else there is recorded
// as not imported.
void InventoryGuestRoot(const std::filesystem::path& root, nlohmann::json& inventory, nlohmann::json& skipped) {
  if (InspectPath(root) != PathType::Directory) {
    throw std::runtime_error("Legacy guest root is not a directory: " + Utf8Path(root));
  }
  for (const std::filesystem::path& entry : SortedChildren(root)) {
    // The name filter runs before the type check: a stray "readme.txt" is only noted as skipped,
    // but a regular file called "achievements" stops the whole scan.
    if (!IsGuestEntry(entry)) {
      skipped.push_back(Utf8Path(entry));
      continue;
    }
    if (InspectPath(entry) != PathType::Directory) {
      throw std::runtime_error("Expected guest directory: " + Utf8Path(entry));
    }
    InventoryEntry(entry, std::filesystem::path("user") / entry.filename(), inventory, skipped, true);
  }
}

}  // namespace

bool IsGuestEntry(const std::filesystem::path& path) {
  const std::string name = Utf8Path(path.filename());
  return IsHexDigits(name, 16) || IsHexDigits(name, 8) || name == "achievements";
}

void InventoryEntry(const std::filesystem::path& path, const std::filesystem::path& relative,
                    nlohmann::json& inventory, nlohmann::json& skipped, bool skip_stage) {
  // The recursion comes through here for every child, so a link deep inside a source is refused
  // before it is listed or read.
  GuardPath(path);
  switch (InspectPath(path)) {
    case PathType::Directory: {
      // The folder's record goes in before its contents, so a parent precedes its children in the
      // array and an empty folder still gets a record.
      inventory.push_back({{"from", Utf8Path(path)}, {"to", Utf8Path(relative)}, {"directory", true}});
      for (const std::filesystem::path& child : SortedChildren(path)) {
        // Only the name counts, so a regular file with this name is skipped too. The test covers
        // children, not the path the scan started from.
        if (skip_stage && child.filename() == kStageFolderName) {
          skipped.push_back(Utf8Path(child));
          continue;
        }
        InventoryEntry(child, relative / child.filename(), inventory, skipped, skip_stage);
      }
      return;
    }
    case PathType::RegularFile: {
      const std::uintmax_t size = std::filesystem::file_size(path);
      inventory.push_back({{"from", Utf8Path(path)},
                           {"to", Utf8Path(relative)},
                           {"directory", false},
                           {"size", size},
                           {"hash", FingerprintFile(path)}});
      return;
    }
    default:
      throw std::runtime_error("Migration refuses unsupported file: " + Utf8Path(path));
  }
}

nlohmann::json InventorySources(const nlohmann::json& sources, const std::filesystem::path& destination,
                                nlohmann::json& skipped) {
  if (skipped.is_null()) skipped = nlohmann::json::array();
  if (!skipped.is_array()) {
    // The same type error the library raises for an append to a non-array.
    skipped.push_back(nlohmann::json());
  }
  nlohmann::json inventory = nlohmann::json::array();
  for (const nlohmann::json& source : sources) {
    CheckedSource checked = CheckMigrationSource(source, destination);
    // A source that the check marks to skip leaves no entry in either array.
    if (checked.skip) continue;
    if (checked.kind == "guest") {
      InventoryGuestRoot(checked.from, inventory, skipped);
    } else {
      // Mod folders are taken whole: a ".stfs_stage" folder inside them is inventoried like any
      // other.
      const bool skip_stage = checked.kind != "mods" && checked.kind != "bundled_mod";
      InventoryEntry(checked.from, checked.destination, inventory, skipped, skip_stage);
    }
  }
  return inventory;
}

}  // namespace quenmark::data

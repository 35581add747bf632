#pragma once
// The inventory of a migration: every folder and file of every planned source, in a fixed
// order, with each file's size and fingerprint and the place it goes in the data folder. It is
// recorded with the transaction and rebuilt later to prove that nothing changed meanwhile.

#include <filesystem>
#include <nlohmann/json.hpp>

namespace quenmark::data {

// Scans the sources in order against the canonical data folder and returns the inventory.
// Items left out (guest-root entries that are not guest data, ".stfs_stage" folders) are
// appended to `skipped`, which must be an array (null becomes one). Throws the source checks'
// messages, "Expected guest directory: ", "Migration refuses unsupported file: " and the
// guard, fingerprint and file-system errors.
nlohmann::json InventorySources(const nlohmann::json& sources, const std::filesystem::path& destination,
                                nlohmann::json& skipped);

// Adds the item at `path`, and for a folder everything below it, with `relative` as its place
// in the data folder. With `skip_stage`, child folders named ".stfs_stage" are skipped.
void InventoryEntry(const std::filesystem::path& path, const std::filesystem::path& relative,
                    nlohmann::json& inventory, nlohmann::json& skipped, bool skip_stage);

// Whether a guest root's entry holds guest data: a name of exactly 16 or 8 hexadecimal
// digits, or exactly "achievements".
bool IsGuestEntry(const std::filesystem::path& path);

}  // namespace quenmark::data

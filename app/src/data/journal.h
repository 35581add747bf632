#pragma once
// The migration journal of a data folder (".quenmark-migration/state.json"), the durable file
// operations every storage write goes through, the cleaning of leftover migration temporaries,
// and the writer of the location descriptor.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace quenmark::data {

inline constexpr char kMigrationFolderName[] = ".quenmark-migration";
inline constexpr char kJournalFileName[] = "state.json";
inline constexpr char kJournalTemporaryName[] = "state.next";
inline constexpr std::uintmax_t kMaxJournalSize = 67108864;

// The journal of `folder` for the canonical data folder `destination`: the one on disk, checked,
// or a fresh one in memory when none exists. Its "destination" is set to `destination`. Never writes.
nlohmann::json ReadMigrationJournal(const std::filesystem::path& folder, const std::filesystem::path& destination);

// Replaces folder/"state.json" by the journal's serialisation, through "state.next".
void WriteMigrationJournal(const std::filesystem::path& folder, const nlohmann::json& journal);

// Replaces the file `to` by the file `from` in one step, durable on return. Throws
// "Cannot commit migration journal: " + to.
void CommitReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Forces a written file's contents to the storage device; does nothing for a folder. Throws
// "Cannot flush migration file: " (cannot open) or "Cannot flush migration path: " (flush failed).
void FlushPath(const std::filesystem::path& path, bool is_directory);

// Moves the file `from` to `to` only when nothing exists at `to`, durable on return. Returns
// the system error (file_exists when `to` appeared) instead of throwing; both paths are guarded.
std::error_code PublishNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the staged copies ("<digits>.bin"), "copy.part", "publish.part" and "state.next" in `folder`.
void CleanTemporaries(const std::filesystem::path& folder);

// Removes one leftover temporary file; absent is fine, anything but a regular file throws
// "Invalid migration temporary: ".
void RemoveTemporary(const std::filesystem::path& path);

// Writes a location descriptor durably through descriptor + ".next". Throws
// "Cannot write data location: " + descriptor when the temporary cannot be written.
void WriteLocationDescriptor(const std::filesystem::path& descriptor, const nlohmann::json& document);

// The text a storage layer JSON file holds: sorted keys, two-space indent, UTF-8, a final line feed.
std::string SerializeDocument(const nlohmann::json& document);

// {kind, from (normal form), to} as a migration source object.
nlohmann::json SourceRecord(const std::string& kind, const std::filesystem::path& from, const std::filesystem::path& to);

// Whether the journal's "completed" list holds the compact serialisation of `source`.
bool IsCompleted(const nlohmann::json& journal, const nlohmann::json& source);

}  // namespace quenmark::data

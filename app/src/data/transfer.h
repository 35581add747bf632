#pragma once
// Migration transactions: recording one in the journal, and carrying out an open one so that
// an interruption at any moment damages nothing. Sources are only read; a destination file
// appears only complete and verified and never over an existing file; running the same
// transaction again finishes it without copying anything twice.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "data/paths.h"

namespace quenmark::data {

// Hooks that replace platform lookups and report progress; the application's start-up leaves
// all three empty.
struct BootstrapOptions {
  // Fills in the Documents folder instead of asking the system; left empty, the machine has
  // no Documents folder.
  std::function<void(std::filesystem::path&)> documents_folder;
  // Trusted, the configuration base of a data folder without a configuration file, and no
  // search for an AppImage's historical AppRun folder. Empty means unset.
  std::filesystem::path legacy_config_base;
  // Told each stage ("configured", "inventoried", "staged", "publishing", "published",
  // "verified", "committed") with the path it concerns.
  std::function<void(const std::string& stage, const std::filesystem::path& path)> observer;
};

// What a transaction start needs; everything is read, only the journal is changed in place.
struct TransactionSetup {
  const nlohmann::json& sources;           // source objects in planned order
  std::filesystem::path destination;       // the canonical data folder
  std::filesystem::path configuration_file;  // empty when this preparation has no configuration file
  std::string expected_fingerprint;        // that file's fingerprint when its storage keys were read
  nlohmann::json& journal;
  std::filesystem::path config_base;
  const Paths& paths;                      // not persistent: the transaction is recorded as isolated
  const nlohmann::json& inherited_completed;
  const nlohmann::json& request;
  std::filesystem::path migration_folder;  // destination/".quenmark-migration"
  const BootstrapOptions& options;
};

// Records a transaction for the planned sources, runs it to its commit and cleans the
// migration folder. Does nothing (and writes nothing) without sources. Throws on failure.
void StartTransaction(const TransactionSetup& setup);

// Carries out the journal's open transaction and commits it: inventory check, stage, verify,
// conflict check, publish, verify again, commit. On success the journal no longer holds the
// transaction, on disk and in `journal`; on failure `journal` is unchanged. Throws on failure.
void RunTransaction(nlohmann::json& journal, const std::filesystem::path& destination,
                    const std::filesystem::path& migration_folder, const BootstrapOptions& options);

// Checks a transaction again: the sources' inventory and every staged copy and, with
// `published`, every destination. Throws on the first difference.
void VerifyTransaction(const nlohmann::json& transaction, const std::filesystem::path& destination,
                       const std::filesystem::path& migration_folder, bool published);

// Copies `source` to `target`, which must not exist yet, forces it to the storage device and
// verifies it against the source.
void StageFile(const std::filesystem::path& source, const std::filesystem::path& target);

// True when both are regular files with the same size and bytes.
bool SameFileContents(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quenmark::data

#pragma once
// Preparing the data folder before anything else of the run uses it: lock it, bring its
// migration journal to a consistent state, make sure it has a configuration, import the data
// of older folder layouts exactly once, and hand back the lease that keeps it locked.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/environment.h"
#include "data/lock.h"
#include "data/paths.h"
#include "data/transfer.h"

namespace quenmark::data {

// The prepared data folder, held for the whole run: no other process can take the folder
// while the last copy of `lock` lives.
struct Lease {
  Paths paths;                       // with the user-data and cache folders decided
  StorageKeys keys;                  // of the data folder's configuration file
  std::filesystem::path config_base; // relative storage paths of the configuration resolve here
  std::vector<std::string> notes;    // lines for the log, written once logging runs
  std::shared_ptr<DataLock> lock;
};

struct BootstrapResult {
  std::optional<Lease> lease;
  std::string error;  // "Data preparation failed for <data folder>: <reason>"; empty on success
};

// Prepares the data folder of `paths` (the valid result of ResolvePaths for the same snapshot
// and overrides). Never throws; on failure nothing is locked and the error says why.
BootstrapResult Bootstrap(const Paths& paths, const Environment& environment, const SessionOverrides& overrides,
                          const BootstrapOptions& options = {});

}  // namespace quenmark::data

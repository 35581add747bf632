#pragma once
// The rules that decide what older data the data-folder preparation imports, from where, to
// which place and in which order. They work on the preparation's own state and are used only
// by it.

#include <filesystem>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "data/environment.h"
#include "data/guards.h"
#include "data/paths.h"
#include "data/transfer.h"

namespace quenmark::data {

struct PlanState {
  PlanState(const Paths& input_paths, const Environment& snapshot, const BootstrapOptions& hooks,
            const nlohmann::json& data_journal, const std::filesystem::path& data_root, TrustedRoots& roots)
      : input(input_paths), environment(snapshot), options(hooks), journal(data_journal), root(data_root),
        trusted_roots(roots) {}

  const Paths& input;            // the paths the preparation was given
  const Environment& environment;
  const BootstrapOptions& options;
  const nlohmann::json& journal; // the data folder's journal
  std::filesystem::path root;    // the canonical data folder
  TrustedRoots& trusted_roots;   // the preparation's current list
  const Paths* lease_paths = nullptr;  // set once the user-data and cache folders are decided

  nlohmann::json planned = nlohmann::json::array();
  std::filesystem::path configuration;  // the configuration source; empty when there is none
  std::filesystem::path base;           // the configuration base
  bool from_xdg = false;                // the configuration source lies in the XDG config home
  std::vector<std::string> notes;       // lines for the log about what the plan did on its own
};

// Chooses the configuration source and base; plans a "config" source at the head of the plan
// when the data folder has no configuration file. When the data folder's configuration was
// imported once and has since been removed, the defaults file is imported again.
void PlanConfigurationSource(PlanState& state);

// For a configuration from the XDG config home with relative storage paths: finds the folder
// of the AppImage's AppRun executable they were resolved against, and makes it the base.
void ApplyAppRunBase(PlanState& state, const toml::table& configuration);

// Moves guest folders lying directly in the data folder into its "user" folder; each move is
// noted ("Moved <from> to <to>").
void MoveGuestFolders(PlanState& state);

// Appends the sources of older layouts (guest data, logs, dlc, mods) that are not completed.
void PlanLegacySources(PlanState& state);

// The default translation mod: a one-source plan when the data folder needs it, else empty.
nlohmann::json PlanBundledMod(PlanState& state);

}  // namespace quenmark::data

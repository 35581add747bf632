// The start-up DLC pass, run once before the title starts: packages and
// extracted folders dropped into the DLC source folder are installed through
// the runtime's content manager, packages refused at an earlier run are moved
// aside, and the DLC folder is repaired so the content manager finds
// everything in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <vantor/cvar.h>

#include "data/paths.h"
#include "dlc/not_installed.h"
#include "dlc/refusals.h"

namespace vantor::system::xam {
class ContentManager;
}

namespace quenmark::dlc {

// One pass's shared state; the steps receive it by reference.
struct AutoInstallState {
  vantor::system::xam::ContentManager* content_manager = nullptr;
  std::uint32_t title_id = 0;
  std::filesystem::path content_root;
  std::filesystem::path profile_folder;
  std::filesystem::path dlc_folder;
  std::vector<Refusal> refusals;
  std::vector<std::filesystem::path> source_packages;
  std::string setting_text;
  int mirrored = 0;
  int installed = 0;
  // The source packages refused or failed in this pass; they are tried again
  // at the next start.
  std::vector<NotInstalled> not_installed;
};

// What the pass needs of the application.
struct AutoInstallInputs {
  vantor::system::xam::ContentManager* content_manager = nullptr;
  std::filesystem::path user_data_root;  // the content root
  std::filesystem::path data_root;
  std::string setting_text;  // the value of "dlc_source_path"
  // The resolved DLC source folder; may throw for a text that names no path.
  std::function<std::filesystem::path()> source_folder;
};

// The DLC source folder of the setting's text: relative texts are taken against
// the configuration's base when the value came from the configuration file,
// else against the installation folder.
std::filesystem::path SourceFolder(const data::Paths& paths, const std::filesystem::path& config_base,
                                   const std::string& text, vantor::cvar::Source source);

// The package files under a folder (linked folders not entered), in walk order.
std::vector<std::filesystem::path> CollectPackageFiles(const std::filesystem::path& folder);
// A guarded copy of an extracted folder without its package files; logs why it failed.
bool MirrorDlcDirectory(const std::filesystem::path& source, const std::filesystem::path& destination);

// The whole pass. Writes `refused_message` when refused packages were handled
// and `not_installed` with the source packages left uninstalled (kept when a
// later step fails). Filesystem errors of a listing and an unusable source
// text propagate.
void AutoInstallDlc(const AutoInstallInputs& inputs, std::string& refused_message,
                    std::vector<NotInstalled>& not_installed);
void InstallSourceDlc(AutoInstallState& state, const std::filesystem::path& source_folder);
void HandleDlcRefusals(const AutoInstallState& state, const AutoInstallInputs& inputs, std::string& refused_message);
void FixInstalledDlc(const AutoInstallState& state);

}  // namespace quenmark::dlc

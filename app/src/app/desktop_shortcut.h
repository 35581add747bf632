// The desktop shortcut: a shell link that starts the program with the storage
// roots and session choices this run was given.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "data/paths.h"

namespace quenmark::menu {

// The desktop folder (XDG_DESKTOP_DIR, else $HOME/Desktop) joined with
// "Corvanth - Valdrune.lnk"; empty when neither is known.
std::filesystem::path DesktopShortcutPath();
// Saves the link: `target` with the storage-root arguments of `paths`, then
// `session_arguments`, as one quoted command line; the working folder of
// `paths` (else the target's folder); the target as its icon.
bool CreateShortcut(const std::filesystem::path& shortcut, const std::filesystem::path& target, const data::Paths& paths,
                    const std::vector<std::string>& session_arguments);

}  // namespace quenmark::menu

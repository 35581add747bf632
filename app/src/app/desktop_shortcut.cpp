/*
 * Finds the desktop and writes the link there. The two functions meet at the empty path:
 * DesktopShortcutPath returns it when no desktop is known, and CreateShortcut answers it with
 * false before building anything.
 */
#include "app/desktop_shortcut.h"

#include <vantor/string_util.h>

#include "app/session_arguments.h"
#include "platform/environment.h"
#include "platform/shell_link.h"

namespace quenmark::menu {

std::filesystem::path DesktopShortcutPath() {
  std::filesystem::path desktop;
  // A variable set to empty text counts as missing: with XDG_DESKTOP_DIR empty and HOME=/home/u,
  // the link's folder is /home/u/Desktop.
  if (std::optional<std::string> named = platform::GetEnvironmentVariable("XDG_DESKTOP_DIR"); named && !named->empty()) {
    desktop = vantor::to_path(*named);
  } else if (std::optional<std::string> home = platform::GetEnvironmentVariable("HOME"); home && !home->empty()) {
    desktop = vantor::to_path(*home) / "Desktop";
  } else {
    return {};
  }
  return desktop / "Corvanth - Valdrune.lnk";
}

bool CreateShortcut(const std::filesystem::path& shortcut, const std::filesystem::path& target, const data::Paths& paths,
                    const std::vector<std::string>& session_arguments) {
  if (shortcut.empty()) return false;
  std::vector<std::string> arguments = RootArguments(paths);
  arguments.insert(arguments.end(), session_arguments.begin(), session_arguments.end());
  platform::ShellLink link;
  link.target = vantor::path_to_utf8(target);
  link.working_folder = vantor::path_to_utf8(paths.working_dir.empty() ? target.parent_path() : paths.working_dir);
  link.icon = link.target;
  // Quoted once the list is complete, since the link holds a single string.
  link.arguments = QuoteCommandLine(arguments);
  return platform::SaveShellLink(shortcut, link);
}

}  // namespace quenmark::menu

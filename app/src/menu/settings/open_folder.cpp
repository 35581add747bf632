/*
 * Hands a folder to the desktop only after a directory check that reports errors without throwing.
 */
#include "menu/settings/open_folder.h"

#include <system_error>

#include "platform/shell.h"

namespace quenmark::menu {

void OpenFolder(const std::filesystem::path& folder) {
  std::error_code error;
  if (folder.empty() || !std::filesystem::is_directory(folder, error) || error) return;
  platform::OpenInFileManager(folder);
}

}  // namespace quenmark::menu

#pragma once
// Showing a folder of the program's (the data folder, the incident exports) in
// the desktop's file manager.

#include <filesystem>

namespace quenmark::menu {

// Opens the folder when it is an existing directory; anything else, a file
// included, is left alone. Reports nothing.
void OpenFolder(const std::filesystem::path& folder);

}  // namespace quenmark::menu

#pragma once
// Handing a folder to the desktop's file manager.

#include <filesystem>

namespace quenmark::platform {

// Starts the desktop's opener ("xdg-open", found on PATH) with the folder as
// its one argument, without a shell, and does not wait for it; it is reaped
// when it ends. False when it could not be started.
bool OpenInFileManager(const std::filesystem::path& folder);

}  // namespace quenmark::platform

// Host folders the runtime knows.
#pragma once

#include <filesystem>

namespace vantor::filesystem {

// The folder holding the running executable.
std::filesystem::path GetExecutableFolder();
// The full path of the running executable.
std::filesystem::path GetExecutablePath();
// The per-user folder applications keep their data under ($XDG_DATA_HOME, or
// ~/.local/share; the working folder when neither can be found).
std::filesystem::path GetUserFolder();

}  // namespace vantor::filesystem

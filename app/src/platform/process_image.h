#pragma once
// What the running process is made of: the loaded modules and the Wine
// version (when run under Wine).

#include <filesystem>
#include <string>
#include <vector>

namespace quenmark::platform {

// Full paths (UTF-8) of every module loaded in the process, executable first,
// in the order the loader lists them; empty when they cannot be listed.
std::vector<std::string> LoadedModules();

// The text of the system library's Wine version export, or null when the
// process does not run under Wine. Looked up on every call (callers cache it).
const char* QueryWineVersion();

}  // namespace quenmark::platform

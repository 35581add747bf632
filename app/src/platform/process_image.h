#pragma once
// What the running process is made of and how it ends at once: the executable's
// path, the loaded modules, the Wine version (when run under Wine)
// and the immediate exit that runs no handlers.

#include <filesystem>
#include <string>
#include <vector>

namespace quenmark::platform {

// Full path of the running executable; empty when it cannot be read or is 260
// characters or longer.
std::filesystem::path ExecutablePath();

// Full paths (UTF-8) of every module loaded in the process, executable first,
// in the order the loader lists them; empty when they cannot be listed.
std::vector<std::string> LoadedModules();

// The text of the system library's Wine version export, or null when the
// process does not run under Wine. Looked up on every call (callers cache it).
const char* QueryWineVersion();

// Ends the process at once with the code: no unwinding, no exit handlers, no
// flushing of C streams.
[[noreturn]] void ExitImmediately(int code);

}  // namespace quenmark::platform

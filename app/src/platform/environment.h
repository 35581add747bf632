#pragma once
// Environment variables and the user's known folders, read from the operating system.

#include <filesystem>
#include <optional>
#include <string>

namespace quenmark::platform {

// The value of one environment variable as UTF-8 (the bytes the process was given), or no value
// when the variable is not set. A variable set to an empty text yields an empty text.
std::optional<std::string> GetEnvironmentVariable(const std::string& name);

// The process's current working folder. Throws std::filesystem::filesystem_error on failure.
std::filesystem::path CurrentDirectory();

// The user's profile (home) folder as recorded in the user database, independent of HOME.
// Empty when the system cannot name it.
std::filesystem::path UserProfileFolder();

// The folder for per-user application data that stays on this machine (on Windows the
// LocalAppData known folder; here the XDG data home: an absolute XDG_DATA_HOME, otherwise
// HOME/.local/share, otherwise the profile folder's .local/share). Empty when none can be named.
std::filesystem::path LocalAppDataFolder();

// The user's Documents folder (XDG_DOCUMENTS_DIR when it is set and absolute, otherwise
// the profile's "Documents"). Empty when no profile folder can be named.
std::filesystem::path DocumentsFolder();

}  // namespace quenmark::platform

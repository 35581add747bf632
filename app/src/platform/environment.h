#pragma once
// Environment variables and the user's known folders, read from the operating system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// The user's documents folder, as the XDG user-dirs convention names it: XDG_DOCUMENTS_DIR
// from the environment when it is absolute, else its entry in user-dirs.dirs of the config
// home (XDG_CONFIG_HOME, else HOME/.config), else HOME/Documents when something exists there.
// A folder named by the environment or the file is returned whether or not it exists (a
// removed drive is the caller's concern). Empty when this user has no documents folder: none
// configured and no HOME/Documents, or the file's entry set to the home folder itself, which
// is how xdg-user-dirs records a documents folder the user removed. `error` is set when
// user-dirs.dirs exists (links followed) but is no regular file of at most 64 KiB that can
// be read: a FIFO, a device or a huge file there is refused without waiting or reading it.
std::filesystem::path DocumentsFolder(std::error_code& error);

// The documents folder's entry of a user-dirs.dirs text: the last XDG_DOCUMENTS_DIR line
// whose value has the form "$HOME/Path" or "/Path" (shell quoting and backslash escapes as
// the file is written), or nothing. "$HOME" is replaced by `home`; with an empty `home` a
// "$HOME" value counts as absent.
std::optional<std::filesystem::path> DocumentsEntry(std::string_view user_dirs, const std::filesystem::path& home);

}  // namespace quenmark::platform

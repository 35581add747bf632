#pragma once
// The storage layer's one snapshot of the outside world (installation, working, home and
// local application data folders, and the storage environment variables), and the checks
// that turn texts and paths into absolute paths.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quenmark::data {

// Which folder rules a snapshot follows.
enum class Platform : std::uint32_t {
  Windows = 0,  // install-relative default data folder, known folders, local application data
  Xdg = 1,      // HOME and the XDG base-directory variables, AppImage location
};

struct Environment {
  Platform platform = Platform::Windows;
  std::filesystem::path install_dir;     // absolute, in normal form
  std::filesystem::path working_dir;     // as the platform reported it; checked when used
  std::filesystem::path home_dir;        // HOME when set and absolute, else the home reader's answer
  std::filesystem::path local_app_data;  // empty when the platform cannot name it
  std::string appimage;
  std::string xdg_data_home;
  std::string xdg_cache_home;
  std::string xdg_config_home;
  std::string xdg_state_home;
  std::optional<std::string> data_root_env;       // VANTOR_DATA_ROOT, present even when empty
  std::optional<std::string> user_data_root_env;  // VANTOR_USER_DATA_ROOT
  std::optional<std::string> cache_root_env;      // VANTOR_CACHE_ROOT
};

struct EnvironmentResult {
  std::optional<Environment> environment;
  std::string error;
};

using VariableReader = std::function<std::optional<std::string>(const std::string&)>;
using HomeReader = std::function<std::filesystem::path()>;

// Takes the snapshot. Empty readers are replaced by ReadEnvironmentVariable and
// UserProfileFolder. Never throws: a failure leaves the result without a snapshot and with
// the failure's text.
EnvironmentResult ReadEnvironment(const std::filesystem::path& install_dir, VariableReader read_variable = {},
                                  HomeReader read_home = {});

// One environment variable as UTF-8; no value when it is not set.
std::optional<std::string> ReadEnvironmentVariable(const std::string& name);

// The user's profile folder from the system; empty when it cannot be named.
std::filesystem::path UserProfileFolder();

// The path in normal form when it is non-empty and absolute; otherwise throws
// `what` + " is unavailable or not absolute".
std::filesystem::path RequireAbsolute(const std::filesystem::path& path, const std::string& what);

// Converts a UTF-8 location text unchanged into a path. Throws "Empty path or embedded NUL in
// data location" for an empty text or one holding NUL, and a conversion error for bad UTF-8.
std::filesystem::path PathFromLocationText(const std::string& text);

// Lexical normal form: root kept, "." and empty elements removed, "name/.." pairs folded,
// preferred separators. The file system is not consulted.
std::filesystem::path NormalForm(const std::filesystem::path& path);

// Whether a path has a root name: the platform's own (a drive or share on Windows) or, on a
// platform without root names, a leading drive letter such as "C:" carried over from a Windows
// text, which no rule here may treat as an ordinary relative name.
bool HasRootName(const std::filesystem::path& path);

// Absolute in the storage layer's sense: a root directory, plus a root name where the platform
// has them (so "C:data" and "\\data" are not absolute on Windows). A text beginning with a drive
// letter is never absolute on a platform without drives.
bool IsAbsolutePath(const std::filesystem::path& path);

// The UTF-8 text of a path, as every message and every stored value shows it.
std::string Utf8Path(const std::filesystem::path& path);

}  // namespace quenmark::data

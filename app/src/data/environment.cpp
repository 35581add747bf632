/*
 * Gathers the folders and variables the storage rules depend on into one Environment, and holds
 * the path conversions and checks those rules share. ReadEnvironment asks the platform and the two
 * readers in turn, and any std::exception on the way becomes the error text of a result without a
 * snapshot. Texts become paths through PathFromLocationText, which validates before converting.
 * RequireAbsolute checks first and then returns the normal form.
 */
#include "data/environment.h"

#include <utf8.h>

#include <stdexcept>
#include <system_error>

#include "platform/environment.h"

namespace quenmark::data {
namespace {

// Only ASCII letters count, and two characters are enough: "C:" and "c:data" match, "1:" and "C"
// do not.
bool IsDriveLetterPrefix(const std::string& text) {
  if (text.size() < 2 || text[1] != ':') return false;
  char letter = text[0];
  return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

std::filesystem::path PathFromUtf8Unchecked(const std::string& text) {
  // Going through u8string makes the path read the bytes as UTF-8; a plain std::string would be
  // taken in the platform's narrow encoding, which on Windows may differ.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

std::string Utf8Path(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path NormalForm(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  // A trailing separator leaves an empty last element; the normal form drops it, but keeps a
  // bare root.
  if (!normal.empty() && normal.filename().empty() && normal.has_relative_path()) normal = normal.parent_path();
  normal.make_preferred();
  return normal;
}

bool HasRootName(const std::filesystem::path& path) {
  if (path.has_root_name()) return true;
#ifndef _WIN32
  return IsDriveLetterPrefix(Utf8Path(path));
#else
  return false;
#endif
}

bool IsAbsolutePath(const std::filesystem::path& path) {
  if (path.empty() || !path.has_root_directory()) return false;
#ifdef _WIN32
  return path.has_root_name();
#else
  return !IsDriveLetterPrefix(Utf8Path(path)) && path.is_absolute();
#endif
}

std::filesystem::path RequireAbsolute(const std::filesystem::path& path, const std::string& what) {
  if (!IsAbsolutePath(path)) throw std::runtime_error(what + " is unavailable or not absolute");
  return NormalForm(path);
}

std::filesystem::path PathFromLocationText(const std::string& text) {
  // A NUL is refused because system calls that take C strings would stop there and open a shorter
  // path than the one checked.
  if (text.empty() || text.find('\0') != std::string::npos) {
    throw std::runtime_error("Empty path or embedded NUL in data location");
  }
  if (!utf8::is_valid(text.begin(), text.end())) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                            "Cannot convert path text from UTF-8");
  }
  return PathFromUtf8Unchecked(text);
}

std::optional<std::string> ReadEnvironmentVariable(const std::string& name) {
  // The result is dropped on purpose: the call only rejects a name that is empty, holds NUL or is
  // not valid UTF-8.
  PathFromLocationText(name);
  // The value stays exactly as read: it is checked as UTF-8 only where a rule turns it into a
  // path, so a malformed variable that no rule consults never fails the start.
  return platform::GetEnvironmentVariable(name);
}

std::filesystem::path UserProfileFolder() { return platform::UserProfileFolder(); }

EnvironmentResult ReadEnvironment(const std::filesystem::path& install_dir, VariableReader read_variable,
                                  HomeReader read_home) {
  EnvironmentResult result;
  try {
    // Calling an empty std::function throws, so the defaults must be in place before the first
    // variable is read.
    if (!read_variable) read_variable = ReadEnvironmentVariable;
    if (!read_home) read_home = UserProfileFolder;

    Environment environment;
    environment.local_app_data = platform::LocalAppDataFolder();
    environment.working_dir = platform::CurrentDirectory();
    // The installation folder is the one path that must be absolute here; the working and local
    // application data folders are stored as reported.
    environment.install_dir = RequireAbsolute(install_dir, "Installation directory");

    // Unset, empty and relative values of HOME all fall back to the home reader. A value with NUL
    // or malformed UTF-8 throws instead and fails the whole snapshot.
    std::optional<std::string> home = read_variable("HOME");
    std::filesystem::path home_path;
    if (home && !home->empty()) home_path = PathFromLocationText(*home);
    if (IsAbsolutePath(home_path)) {
      environment.home_dir = home_path;
    } else {
      environment.home_dir = read_home();
    }

    // For these texts unset and empty mean the same. The three VANTOR_ values below stay optional,
    // so a variable set to nothing can be told from one not set.
    environment.appimage = read_variable("APPIMAGE").value_or("");
    environment.xdg_data_home = read_variable("XDG_DATA_HOME").value_or("");
    environment.xdg_cache_home = read_variable("XDG_CACHE_HOME").value_or("");
    environment.xdg_config_home = read_variable("XDG_CONFIG_HOME").value_or("");
    environment.xdg_state_home = read_variable("XDG_STATE_HOME").value_or("");

    environment.data_root_env = read_variable("VANTOR_DATA_ROOT");
    environment.user_data_root_env = read_variable("VANTOR_USER_DATA_ROOT");
    environment.cache_root_env = read_variable("VANTOR_CACHE_ROOT");

    environment.platform = Platform::Windows;
    // The snapshot is published only once complete, so a reader that throws midway never leaves a
    // partly filled one.
    result.environment = std::move(environment);
  } catch (const std::exception& failure) {
    result.environment.reset();
    result.error = failure.what();
  }
  return result;
}

}  // namespace quenmark::data

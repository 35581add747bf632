#include "platform/environment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <vector>

#include "platform/bounded_read.h"

namespace quenmark::platform {
namespace {

// An environment text that names an absolute folder; relative values are ignored, as the
// base-directory rules require.
std::filesystem::path AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return {};
  std::filesystem::path path(value);
  if (!path.is_absolute()) return {};
  return path;
}

std::filesystem::path HomeFolder() {
  std::filesystem::path home = AbsoluteVariable("HOME");
  if (!home.empty()) return home;
  return UserProfileFolder();
}

// Lexically the same folder, a trailing separator ignored.
bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto plain = [](const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
  };
  return plain(a) == plain(b);
}

// The most a user-dirs.dirs may hold: a few lines of folder names.
constexpr size_t kMaxUserDirsBytes = 64u * 1024u;

// Reads user-dirs.dirs into `text`. False when it does not exist (also when a folder on the
// way is missing or a link on the way leads nowhere); anything else that keeps it from being
// read whole (a FIFO or a device in its place, a file past the bound, a failed read) is
// reported in `error`. Opened without blocking, so nothing put there can hang a start.
bool ReadUserDirs(const std::filesystem::path& path, std::string& text, std::error_code& error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) error.assign(errno, std::generic_category());
    return false;
  }
  switch (ReadBoundedFile(path, kMaxUserDirsBytes, text, FinalLink::Follow)) {
    case BoundedReadStatus::Read:
      return true;
    case BoundedReadStatus::NotReadable:
      error = std::make_error_code(S_ISREG(info.st_mode) ? std::errc::file_too_large : std::errc::invalid_argument);
      return false;
    default:
      error = std::make_error_code(std::errc::io_error);
      return false;
  }
}

}  // namespace

std::optional<std::string> GetEnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path CurrentDirectory() { return std::filesystem::current_path(); }

std::filesystem::path UserProfileFolder() {
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  struct passwd record {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return {};
    std::filesystem::path home(found->pw_dir);
    if (!home.is_absolute()) return {};
    return home;
  }
}

std::filesystem::path LocalAppDataFolder() {
  std::filesystem::path data = AbsoluteVariable("XDG_DATA_HOME");
  if (!data.empty()) return data;
  std::filesystem::path home = HomeFolder();
  if (home.empty()) return {};
  return home / ".local/share";
}

std::optional<std::filesystem::path> DocumentsEntry(std::string_view user_dirs, const std::filesystem::path& home) {
  constexpr std::string_view kName = "XDG_DOCUMENTS_DIR";
  std::optional<std::filesystem::path> found;
  std::size_t at = 0;
  while (at < user_dirs.size()) {
    std::size_t end = user_dirs.find('\n', at);
    if (end == std::string_view::npos) end = user_dirs.size();
    std::string_view line = user_dirs.substr(at, end - at);
    at = end + 1;
    auto skip_blanks = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (line.substr(0, kName.size()) != kName) continue;
    line.remove_prefix(kName.size());
    skip_blanks();
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    skip_blanks();
    // The value as the shell reads it: double quotes group, a backslash takes the next
    // character literally (inside quotes only before $ ` " \\).
    std::string value;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && i + 1 < line.size() &&
                 (!quoted || std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos)) {
        value += line[++i];
      } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
        break;
      } else {
        value += c;
      }
    }
    constexpr std::string_view kHome = "$HOME";
    if (std::string_view(value).substr(0, kHome.size()) == kHome &&
        (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      if (home.empty()) continue;
      std::string_view rest = std::string_view(value).substr(kHome.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      found = rest.empty() ? home : home / std::string(rest);
    } else if (!value.empty() && value.front() == '/') {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

std::filesystem::path DocumentsFolder(std::error_code& error) {
  error.clear();
  std::filesystem::path documents = AbsoluteVariable("XDG_DOCUMENTS_DIR");
  if (!documents.empty()) return documents;
  const std::filesystem::path home = HomeFolder();

  std::filesystem::path config_home = AbsoluteVariable("XDG_CONFIG_HOME");
  if (config_home.empty() && !home.empty()) config_home = home / ".config";
  std::string user_dirs;
  if (!config_home.empty() && ReadUserDirs(config_home / "user-dirs.dirs", user_dirs, error)) {
    if (std::optional<std::filesystem::path> entry = DocumentsEntry(user_dirs, home)) {
      // xdg-user-dirs points a folder the user removed at the home folder itself.
      if (!home.empty() && SameFolder(*entry, home)) return {};
      return *entry;
    }
  }
  if (error) return {};

  if (home.empty()) return {};
  struct stat info {};
  if (::lstat((home / "Documents").c_str(), &info) != 0) return {};
  return home / "Documents";
}

}  // namespace quenmark::platform

#include "platform/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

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

std::filesystem::path DocumentsFolder() {
  std::filesystem::path documents = AbsoluteVariable("XDG_DOCUMENTS_DIR");
  if (!documents.empty()) return documents;
  std::filesystem::path home = HomeFolder();
  if (home.empty()) return {};
  return home / "Documents";
}

}  // namespace quenmark::platform

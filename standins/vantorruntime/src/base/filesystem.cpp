#include "vantor/filesystem.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace vantor::filesystem {

std::filesystem::path GetExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::filesystem::path GetExecutableFolder() {
  auto path = GetExecutablePath();
  if (path.empty()) {
    std::error_code error;
    return std::filesystem::current_path(error);
  }
  return path.parent_path();
}

std::filesystem::path GetUserFolder() {
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home == '/') {
    return std::filesystem::path(data_home);
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  std::error_code error;
  return std::filesystem::current_path(error);
}

}  // namespace vantor::filesystem

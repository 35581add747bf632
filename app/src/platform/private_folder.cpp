#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quenmark::platform {

std::error_code MakePrivateFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  // Whatever stands at the name now is judged, whether this call made it or not.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return {errno, std::generic_category()};
  if (S_ISLNK(info.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::make_error_code(std::errc::permission_denied);
  }
  return {};
}

std::string CurrentUserId() { return std::to_string(::geteuid()); }

}  // namespace quenmark::platform

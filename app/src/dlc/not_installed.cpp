/*
 * Classifies a package that failed to install from its header, and ties that verdict to the file's
 * size and write time so that a replaced file is no longer covered by it.
 */
#include "dlc/not_installed.h"

#include <optional>
#include <system_error>

#include <vantor/vfs/stfs.h>

#include "dlc/content_tree.h"

namespace quenmark::dlc {

namespace fs = std::filesystem;

NotInstalledReason FailureReason(const fs::path& package, std::uint32_t title_id) {
  const std::optional<vantor::filesystem::StfsHeader> header =
      vantor::filesystem::StfsContainerDevice::ReadPackageHeader(package);
  if (!header) return NotInstalledReason::kDamaged;
  // A zero id or content type is no evidence against the package and falls through to kDamaged.
  // The title is tested first, so another title's save reports kOtherTitle.
  if (header->title_id() != 0 && header->title_id() != title_id) return NotInstalledReason::kOtherTitle;
  if (header->content_type() != 0 && header->content_type() != kDlcContentType) return NotInstalledReason::kNotDlc;
  return NotInstalledReason::kDamaged;
}

NotInstalled JudgePackage(const fs::path& package, NotInstalledReason reason) {
  NotInstalled record;
  record.package = package;
  record.reason = reason;
  std::error_code ignored;
  // On failure this stores the largest uintmax_t value, which no real file's size matches later.
  record.size = fs::file_size(package, ignored);
  record.written = fs::last_write_time(package, ignored);
  return record;
}

bool StillJudged(const NotInstalled& record) {
  std::error_code size_error;
  std::error_code time_error;
  const std::uintmax_t size = fs::file_size(record.package, size_error);
  const fs::file_time_type written = fs::last_write_time(record.package, time_error);
  return !size_error && !time_error && size == record.size && written == record.written;
}

}  // namespace quenmark::dlc

// A package of the DLC source folder that the start-up pass refused or failed
// to install, and why, as the DLC page tells it for the rest of the run. Kept
// in memory only: the next start tries the package again.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quenmark::dlc {

enum class NotInstalledReason {
  kOtherTitle,    // its header names another title
  kNotDlc,        // it holds another kind of content (a save, a profile)
  kDamaged,       // it could not be read whole
  kDevkitModule,  // refused at an earlier start for its development module
};

// The package with the size and time of the file that was judged: a file put
// in its place since is another package.
struct NotInstalled {
  std::filesystem::path package;
  NotInstalledReason reason = NotInstalledReason::kDamaged;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type written;
};

// Why a package that failed to install did, as far as its own header says:
// another title's, another kind of content, else damaged or incomplete.
NotInstalledReason FailureReason(const std::filesystem::path& package, std::uint32_t title_id);
// The record of the file now at `package`.
NotInstalled JudgePackage(const std::filesystem::path& package, NotInstalledReason reason);
// Whether the file at the record's path is still the one it judged.
bool StillJudged(const NotInstalled& record);

}  // namespace quenmark::dlc

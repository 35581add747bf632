/*
 * Locks a data folder for one running copy and finds out by trial whether storage folders can be
 * written. AcquireDataLock makes the folder before it locks a file inside it.
 * EnsureWritableDirectory makes and probes the storage folders one after another and returns the
 * first failure as text instead of throwing. Both share one wording for a folder that cannot be
 * used.
 */
#include "data/lock.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "data/guards.h"

namespace quenmark::data {
namespace {

// What the player reads about a folder the run cannot write into, with the way out.
std::string NotWritable(const std::filesystem::path& folder, const char* reason) {
  return "Cannot write to " + Utf8Path(folder) + ": " + reason +
         ". Choose a writable data folder or use --data_root / VANTOR_DATA_ROOT.";
}

}  // namespace

std::shared_ptr<DataLock> AcquireDataLock(const std::filesystem::path& folder) {
  try {
    EnsureDirectory(folder);
  } catch (const std::filesystem::filesystem_error& failure) {
    // A folder that cannot even be made (a read-only installation, a medium without rights)
    // is told as the write probe tells it, not in the file system's bare words.
    throw std::runtime_error(NotWritable(folder, failure.what()));
  }
  std::filesystem::path lock_file = folder / kLockFileName;
  GuardPath(lock_file);
  std::error_code error;
  platform::FileLock handle = platform::FileLock::Acquire(lock_file, error);
  // The system's error is not passed on, so the message covers both a lock held elsewhere and a
  // file that cannot be opened.
  if (!handle.held()) throw std::runtime_error("Data folder is locked or inaccessible: " + Utf8Path(folder));
  return std::make_shared<DataLock>(std::move(handle));
}

void ProbeWritableFolder(const std::filesystem::path& folder, ProbeMethod method) {
  if (method == ProbeMethod::Unnamed) {
    std::error_code error = platform::ProbeUnnamedFile(folder);
    if (!error) return;
    // Only a file system without unnamed files falls through to the named probe; any other error,
    // such as denied permission, is the final answer.
    if (error != std::errc::not_supported) throw std::system_error(error);
  }
  for (int n = 0; n < kWriteProbeNames; ++n) {
    std::error_code error = platform::ProbeNamedFile(folder / (kWriteProbePrefix + std::to_string(n)));
    // A name already taken says nothing about write access, so the next number is tried: after 0
    // comes 1, up to kWriteProbeNames - 1.
    if (error == std::errc::file_exists) continue;
    if (error) throw std::system_error(error);
    return;
  }
  throw std::runtime_error("Cannot create an exclusive write probe");
}

WriteCheck EnsureWritableDirectory(const Paths& paths) {
  const std::filesystem::path folders[] = {paths.data_root, paths.user_data_root, paths.logs_dir,
                                           paths.dlc_dir,   paths.mods_dir,       paths.cache_root};
  WriteCheck check;
  // The data root comes first, so when it is unusable the message names it and not a folder below
  // it.
  for (const std::filesystem::path& folder : folders) {
    try {
      std::filesystem::path absolute = RequireAbsolute(folder, "Writable directory");
      std::error_code error;
      std::filesystem::create_directories(absolute, error);
      if (error) throw std::filesystem::filesystem_error("create_directories", absolute, error);
      ProbeWritableFolder(absolute);
    } catch (const std::exception& failure) {
      check.ok = false;
      check.error = NotWritable(folder, failure.what());
      return check;
    }
  }
  check.ok = true;
  return check;
}

}  // namespace quenmark::data

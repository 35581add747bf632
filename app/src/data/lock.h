#pragma once
// The data-folder lock (one running copy per data folder) and the write probe that proves,
// before start-up goes on, that every folder the run writes into can be created and written.

#include <filesystem>
#include <memory>
#include <string>

#include "data/paths.h"
#include "platform/files.h"

namespace quenmark::data {

// The lock file directly inside a locked folder; created empty once and then left in place.
inline constexpr char kLockFileName[] = ".quenmark.lock";
// Probe names are this prefix followed by a number from 0 to kWriteProbeNames - 1.
inline constexpr char kWriteProbePrefix[] = ".quenmark-write-check-";
inline constexpr int kWriteProbeNames = 128;

// Owns the exclusive handle on a folder's lock file; destroying it releases the folder.
class DataLock {
 public:
  explicit DataLock(platform::FileLock handle) : handle_(std::move(handle)) {}

 private:
  platform::FileLock handle_;
};

// Locks `folder` (created with its missing parents when absent). Throws
// "Data folder is locked or inaccessible: " + folder when another holder has it (another
// process, or a second lock in this one) or the lock file cannot be opened, the write
// probe's "Cannot write to " + folder + ": " ... text when the folder cannot be created, and
// the guard's errors for a relative path or a link on the way.
std::shared_ptr<DataLock> AcquireDataLock(const std::filesystem::path& folder);

struct WriteCheck {
  bool ok = false;
  std::string error;
};

// Proves the six writable folders of `paths` (data, user data, logs, dlc, mods, cache, in that
// order) writable, creating them when missing. Never throws; the first failure stops the probe.
WriteCheck EnsureWritableDirectory(const Paths& paths);

// How one folder is probed.
enum class ProbeMethod {
  Unnamed,  // an unnamed file where the file system offers one, else the named probes
  Named,    // the named probes ".quenmark-write-check-N" only
};

// Probes one existing folder; throws the system error of a failed create, write or flush, or
// "Cannot create an exclusive write probe" when every probe name is taken.
void ProbeWritableFolder(const std::filesystem::path& folder, ProbeMethod method = ProbeMethod::Unnamed);

}  // namespace quenmark::data

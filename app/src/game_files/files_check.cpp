/*
 * Compares a game copy with a manifest of names, sizes and digests, and derives a fingerprint that
 * tells whether the copy has changed since. Both jobs resolve the location the same way and open
 * it as a device, so an extracted folder and a disc image are looked up by the same manifest
 * names. The check reads file contents, while the fingerprint uses only sizes and modification
 * times and so costs far less.
 */
#include "game_files/files_check.h"

#include <xxhash.h>
#include <xxh_x86dispatch.h>

#include <chrono>
#include <new>
#include <system_error>

#include "game_files/digest_text.h"
#include "game_files/probe.h"
#include "vantor/hash.h"
#include "vantor/string_util.h"
#include "vantor/vfs/devices.h"

namespace quenmark::game_files {
namespace fs = std::filesystem;

namespace {

using vantor::filesystem::Entry;

// A null flag means that the caller can't cancel.
bool Cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

struct StateDeleter {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

// The file's XXH3-128 digest text, read in chunks of at most the buffer's
// size; empty on any failure or a cancel.
std::string FileDigest(Entry& entry, std::vector<uint8_t>& buffer, const std::atomic<bool>* cancel) {
  std::unique_ptr<XXH3_state_t, StateDeleter> state(XXH3_createState());
  if (!state || XXH3_128bits_reset(state.get()) == XXH_ERROR) return {};
  vantor::filesystem::File* file = nullptr;
  const uint32_t status = entry.Open(1, &file);
  if (status > 0x3FFFFFFFu || !file) {
    // Nothing owns the file yet at this point, so one handed out along with a failing status is
    // destroyed by hand.
    if (file) file->Destroy();
    return {};
  }
  const vantor::filesystem::FilePtr owned(file);
  const uint64_t size = entry.size();
  uint64_t offset = 0;
  // An empty file skips the loop and gets the digest of no bytes.
  while (offset < size) {
    if (Cancelled(cancel)) return {};
    // With a 4-byte buffer, a 10-byte file is asked for in pieces of 4, 4 and 2.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - offset));
    size_t read = 0;
    // A short read is fine, since the offset moves by what arrived; a read of 0 bytes must fail,
    // or the loop would not end.
    if (file->ReadSync(buffer.data(), wanted, static_cast<size_t>(offset), &read) > 0x3FFFFFFFu || read == 0) return {};
    // The dispatching form picks the widest vector unit the processor has.
    if (XXH3_128bits_update_dispatch(state.get(), buffer.data(), read) == XXH_ERROR) return {};
    offset += read;
  }
  return DigestText(XXH3_128bits_digest(state.get()));
}

bool IsRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The modification time in units of 100 ns, so 1.5 s is 15,000,000. It counts from the file
// clock's own epoch and is only good for comparing. On failure `ok` is false and the result is 0.
int64_t FileTimeTicks(const fs::path& path, bool& ok) {
  std::error_code error;
  const fs::file_time_type time = fs::last_write_time(path, error);
  ok = !error;
  if (error) return 0;
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count();
}

}  // namespace

std::vector<std::string> Report::ChangedFiles() const {
  std::vector<std::string> names = damaged;
  names.insert(names.end(), resized.begin(), resized.end());
  names.insert(names.end(), missing.begin(), missing.end());
  return names;
}

std::string_view VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk: return "ok";
    case Verdict::kDamaged: return "damaged";
    case Verdict::kOtherCopy: return "other_copy";
    case Verdict::kUnchecked: break;
  }
  return "unchecked";
}

std::string VerdictText(const Report& report) {
  // Only this verdict carries a count: 1 damaged, 2 resized and 1 missing file give "damaged:4".
  if (report.verdict == Verdict::kDamaged) {
    return "damaged:" + std::to_string(report.damaged.size() + report.resized.size() + report.missing.size());
  }
  return std::string(VerdictName(report.verdict));
}

// A path to the entry executable stands for the folder that holds it; a folder or a disc image is
// returned unchanged.
fs::path GameFilesRoot(const fs::path& location) {
  if (IsRegularFile(location) && LowerFileName(location) == kEntryExecutable) return location.parent_path();
  return location;
}

// Null when the location is neither a folder nor a regular file, or when the device doesn't
// initialize. CheckFiles then returns a default report and Fingerprint an empty string.
std::unique_ptr<vantor::filesystem::Device> OpenGameFiles(const fs::path& location) {
  const fs::path root = GameFilesRoot(location);
  std::unique_ptr<vantor::filesystem::Device> device;
  std::error_code error;
  if (fs::is_directory(root, error)) {
    device = std::make_unique<vantor::filesystem::HostPathDevice>(std::string(kGameFilesDeviceName), root, true, false);
  } else if (IsRegularFile(root)) {
    device = std::make_unique<vantor::filesystem::DiscImageDevice>(std::string(kGameFilesDeviceName), root);
  } else {
    return nullptr;
  }
  if (!device->Initialize()) return nullptr;
  return device;
}

Report CheckFiles(const fs::path& location, ManifestView manifest, const std::atomic<bool>* cancel) {
  const auto start = std::chrono::steady_clock::now();
  Report report;
  const std::unique_ptr<vantor::filesystem::Device> device = OpenGameFiles(location);
  if (!device) return Report{};
  std::vector<uint8_t> buffer;
  try {
    // One buffer serves all the files. Running out of memory is turned into a default report here,
    // as an exception that left the worker's thread function would end the process.
    buffer.resize(kCheckReadSize);
  } catch (const std::bad_alloc&) {
    return Report{};
  }
  for (const ManifestEntry& expected : manifest) {
    // A cancel returns a fresh report, so partial findings are not taken for a verdict.
    if (Cancelled(cancel)) return Report{};
    Entry* entry = device->ResolvePath(expected.name);
    // Counts missing and resized files as well, not just those that were read.
    ++report.checked;
    const std::string name(expected.name);
    if (!entry || entry->is_directory()) {
      report.missing.push_back(name);
      continue;
    }
    // The size is compared first because a mismatch settles the matter without reading the file.
    if (entry->size() != expected.size) {
      report.resized.push_back(name);
      continue;
    }
    if (FileDigest(*entry, buffer, cancel) != expected.digest) {
      // A cancelled digest is empty and so differs from the expected one; without this test an
      // intact file would be listed as damaged. A file that can't be read does end up in that
      // list.
      if (Cancelled(cancel)) return Report{};
      report.damaged.push_back(name);
    }
  }
  if (report.damaged.empty() && report.resized.empty() && report.missing.empty()) {
    report.verdict = Verdict::kOk;
  } else if (2 * report.resized.size() >= manifest.size()) {
    report.verdict = Verdict::kOtherCopy;
  } else {
    report.verdict = Verdict::kDamaged;
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report.notified = false;
  return report;
}

Report CheckFiles(const fs::path& location, const std::atomic<bool>* cancel) {
  return CheckFiles(location, Manifest(), cancel);
}

// Hashes the manifest, the root path and the size and time of the files, so a change in one of
// them makes a saved report stale. An empty result means no fingerprint, and Checker then neither
// reuses nor saves a report.
std::string Fingerprint(const fs::path& location, ManifestView manifest) {
  const fs::path root = GameFilesRoot(location);
  std::string lines;
  for (const ManifestEntry& entry : manifest) {
    lines += std::string(entry.name) + "|" + std::to_string(entry.size) + "|" + std::string(entry.digest) + "\n";
  }
  std::string text = vantor::hash_bytes(lines) + "\n" + vantor::path_to_utf8(root) + "\n";
  // A disc image is one host file, so a single size and time stand for all it contains.
  if (IsRegularFile(root)) {
    std::error_code error;
    const uintmax_t size = fs::file_size(root, error);
    bool ok = false;
    const int64_t time = FileTimeTicks(root, ok);
    if (!ok) return {};
    text += std::to_string(error ? UINT64_MAX : static_cast<uint64_t>(size)) + " " + std::to_string(time) + "\n";
  } else {
    const std::unique_ptr<vantor::filesystem::Device> device = OpenGameFiles(location);
    if (!device) return {};
    for (const ManifestEntry& expected : manifest) {
      Entry* entry = device->ResolvePath(expected.name);
      if (!entry || entry->is_directory()) {
        // Lines carry no names; the placeholder keeps each one at its manifest position, so a file
        // that goes missing or comes back alters the hash.
        text += "-\n";
        continue;
      }
      bool ok = false;
      const int64_t time = FileTimeTicks(entry->host_path(), ok);
      text += std::to_string(entry->size()) + " " + std::to_string(time) + "\n";
    }
  }
  return vantor::hash_bytes(text);
}

}  // namespace quenmark::game_files

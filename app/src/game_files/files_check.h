// The check of every game file against a manifest: presence, size and
// XXH3-128 digest, and the fingerprint that tells whether a saved result
// still describes the game copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "game_files/manifest.h"

namespace vantor::filesystem {
class Device;
}

namespace quenmark::game_files {

enum class Verdict : uint32_t {
  kOk = 0,
  kDamaged = 1,
  kOtherCopy = 2,
  kUnchecked = 3,
};

struct Report {
  Verdict verdict = Verdict::kUnchecked;
  uint32_t checked = 0;
  std::vector<std::string> damaged;  // right size, other digest (or unreadable)
  std::vector<std::string> resized;
  std::vector<std::string> missing;  // absent or a folder
  double seconds = 0.0;
  bool notified = false;

  // The damaged names, then the resized, then the missing.
  std::vector<std::string> ChangedFiles() const;
};

inline constexpr std::string_view kGameFilesDeviceName = "\\Device\\GameFiles";
inline constexpr size_t kCheckReadSize = 4u * 1024u * 1024u;

// "ok", "damaged", "other_copy"; "unchecked" for any other value.
std::string_view VerdictName(Verdict verdict);
// "ok", "damaged:<changed files>", "other_copy", or "unchecked".
std::string VerdictText(const Report& report);

// The folder or image whose files are checked: the parent of a location that
// is a regular file named default.xex, else the location.
std::filesystem::path GameFilesRoot(const std::filesystem::path& location);
// A device over the game-files root (a host folder or a disc image), or null.
std::unique_ptr<vantor::filesystem::Device> OpenGameFiles(const std::filesystem::path& location);

// Checks every manifest entry in order; a set `cancel` ends the check with a
// reset ("unchecked") report at the next file or read.
Report CheckFiles(const std::filesystem::path& location, ManifestView manifest, const std::atomic<bool>* cancel);
Report CheckFiles(const std::filesystem::path& location, const std::atomic<bool>* cancel);

// Digest of the manifest, the root and the sizes and write times of its files
// (or of the image file); empty when the game files cannot be opened.
std::string Fingerprint(const std::filesystem::path& location, ManifestView manifest);

}  // namespace quenmark::game_files

#pragma once
// Path guards that every storage step applies before it touches a path: absolute paths only,
// no symbolic link (this platform's reparse point) on the way below the trusted roots, and
// lossless UTF-8 texts. Also the legacy folders that need the system or the environment.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "data/environment.h"

namespace quenmark::data {

struct Paths;

// What a path is, read without following a final link.
enum class PathType : std::uint32_t {
  NotFound,
  RegularFile,
  Directory,
  SymbolicLink,
  Junction,  // a mount-point reparse point (Windows only)
  Other,     // a device, pipe or socket: neither a folder nor a regular file
};

// Absolute paths, each in normal form and, where it can be computed, also in canonical form.
using TrustedRoots = std::vector<std::filesystem::path>;

// Installs its own list as the calling thread's current trusted roots for its lifetime and
// puts the previous list (usually none) back when it ends, however it ends.
class TrustedRootsScope {
 public:
  TrustedRootsScope();
  ~TrustedRootsScope();
  TrustedRootsScope(const TrustedRootsScope&) = delete;
  TrustedRootsScope& operator=(const TrustedRootsScope&) = delete;

  TrustedRoots& roots() { return roots_; }

 private:
  TrustedRoots roots_;
  const TrustedRoots* previous_;
};

// The calling thread's current list, or null when none is installed (then nothing is trusted).
const TrustedRoots* CurrentTrustedRoots();

// Refuses a relative path ("Migration path must be absolute: "), and a symbolic link
// ("Migration refuses link: ") or other reparse point ("Migration refuses reparse point: ") on
// any prefix of the path that is not a trusted root or an ancestor of one.
void GuardPath(const std::filesystem::path& path);

// The type of the path itself; a missing path is NotFound. Other failures throw the
// file-system error "Inspect migration path".
PathType InspectPath(const std::filesystem::path& path);

// True when `ancestor` is `path` or one of its ancestors, element by element, letter case ignored.
bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& ancestor);

// The path whose UTF-8 text is `text`; "Empty path or embedded NUL in migration" for an empty
// text or one holding NUL, a conversion error for bad UTF-8.
std::filesystem::path PathFromUtf8(const std::string& text);

// Guards the path, then creates it and its missing ancestors (the file-system error
// "create_directories" on failure).
void EnsureDirectory(const std::filesystem::path& path);

// The user's Documents folder, as the system names it (not checked for existence); empty when
// this user has none at all (nothing configured and no "Documents" in the home folder). Throws
// "Cannot discover Windows Documents; select --data_root to use an isolated folder" when the
// system's record of it cannot be read.
std::filesystem::path DocumentsFolder();

// One XDG base folder: the environment text when it is an absolute path (in normal form),
// otherwise home_dir / default_relative; "Cannot discover legacy XDG directory" when neither.
std::filesystem::path XdgDirectory(const std::string& text, const Environment& environment,
                                   const std::filesystem::path& default_relative);

// Fills a list from a storage-paths record and a snapshot: install_dir, portable_base,
// home_dir, local_app_data, the data folder's parent, the pending source's parent, and with
// the Xdg rules the four XDG base folders.
void CollectTrustedRoots(TrustedRoots& roots, const Paths& paths, const Environment& environment);

// Appends an absolute path in normal form and, when it can be computed, in canonical form;
// a relative or empty path is ignored.
void AddTrustedRoot(TrustedRoots& roots, const std::filesystem::path& path);

}  // namespace quenmark::data

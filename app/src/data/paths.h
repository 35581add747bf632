#pragma once
// The storage paths of a session: the data folder by its precedence (session override,
// environment, location descriptor, default), the files and folders derived from it, and the
// user-data and cache folders by their own precedence with the configuration file's keys.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "data/environment.h"

namespace quenmark::data {

// Texts given for this session only (the command-line settings of the same names); a present
// text may be empty.
struct SessionOverrides {
  std::optional<std::string> data_root;
  std::optional<std::string> user_data_root;
  std::optional<std::string> cache_root;
};

// How the data folder was chosen.
enum class Mode : std::uint32_t { Default = 0, Portable = 1, Custom = 2 };

// Where a folder came from.
enum class RootSource : std::uint32_t {
  Default = 0,
  ConfigurationKey = 1,
  UserDescriptor = 2,
  InstallDescriptor = 3,
  EnvironmentVariable = 4,
  SessionOverride = 5,
};

struct Paths {
  std::filesystem::path install_dir;
  std::filesystem::path portable_base;
  std::filesystem::path working_dir;
  std::filesystem::path data_root;
  std::filesystem::path config_file;
  std::filesystem::path user_data_root;
  std::filesystem::path logs_dir;
  std::filesystem::path dlc_dir;
  std::filesystem::path mods_dir;
  std::filesystem::path cache_root;
  std::filesystem::path default_config_file;
  std::filesystem::path install_descriptor;
  std::filesystem::path user_descriptor;
  std::filesystem::path active_descriptor;
  std::optional<std::filesystem::path> pending_source;
  RootSource data_root_source = RootSource::Default;
  RootSource user_data_root_source = RootSource::Default;
  RootSource cache_root_source = RootSource::Default;
  Mode mode = Mode::Default;
  bool session_override = false;
  bool persistent = true;
};

// The storage keys of the configuration file; an empty text means no setting.
struct StorageKeys {
  std::string user_data_root;
  std::string cache_root;
  std::filesystem::path base;  // the configuration base ("TOML path base")
};

// The result of every operation that yields a record: the record, or the failure's text.
struct Prepared {
  std::optional<Paths> paths;
  std::string error;
};

// The largest location descriptor that is read.
inline constexpr std::uintmax_t kMaxLocationDescriptorSize = 65536;

// Resolves every storage path from the snapshot and the session overrides. Never throws.
Prepared ResolvePaths(const Environment& environment, const SessionOverrides& overrides);

// Decides the user-data and cache folders of `paths` anew with the overrides, the
// environment and the storage keys. Never throws.
Prepared ResolveUserAndCacheRoots(const Paths& paths, const Environment& environment,
                                  const SessionOverrides& overrides, const StorageKeys& keys);

// Applies the precedence override, environment text, key to one folder; sets `source` to
// Default first and leaves `folder` unchanged when nothing applies.
void SelectRoot(const Paths& paths, const std::filesystem::path& config_base,
                const std::optional<std::string>& override_text, const std::optional<std::string>& environment_text,
                const std::string& key_text, std::filesystem::path& folder, RootSource& source);

// An absolute XDG text in normal form, otherwise home_dir / fallback ("User home" must then be
// absolute).
std::filesystem::path XdgBaseFolder(const std::string& text, const Environment& environment,
                                    const std::filesystem::path& fallback);

// The user's location descriptor: LocalAppData's (Windows rules) or the XDG config home's
// (Xdg rules) "quenmark/data_location.json".
std::filesystem::path UserDescriptorPath(const Environment& environment);

// install_dir/data with the Windows rules; the XDG data home's "quenmark" with the Xdg rules.
std::filesystem::path DefaultDataRoot(const Environment& environment);

// An absolute path in normal form: an absolute path as it is, a relative one joined to `base`.
// A path with a root name but no root directory (such as "C:data") throws
// "Path must be absolute or relative to its documented base: " + the path.
std::filesystem::path ResolveAgainstBase(const std::filesystem::path& path, const std::filesystem::path& base);

// Whether anything exists at the path (a final link is not followed); throws
// "Cannot inspect data descriptor " + path + ": " + reason when the system cannot tell.
bool DescriptorExists(const std::filesystem::path& path);

// The canonical form of an absolute path: links resolved for the part that exists, the missing
// rest appended. Throws "No existing path ancestor: " when not even the root exists.
std::filesystem::path CanonicalPath(const std::filesystem::path& path);

// Reads a location descriptor into `paths` (mode, data_root, pending_source, active_descriptor).
// Throws "Invalid data descriptor " + path + ": " + reason.
void ReadLocationDescriptor(Paths& paths, const Environment& environment, const std::filesystem::path& descriptor);

// The downloadable-content source folder of the `dlc_source_path` setting: empty for an empty
// text, the data folder's dlc folder for exactly "dlc", otherwise the text resolved against `base`.
std::filesystem::path ResolveDlcSource(const Paths& paths, const std::string& text, const std::filesystem::path& base);

}  // namespace quenmark::data

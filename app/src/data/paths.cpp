/*
 * Works out where a session keeps its data. ResolvePaths takes the first source that applies for
 * the data folder, derives the fixed files and folders from it, and passes the record to
 * ResolveUserAndCacheRoots with empty storage keys. That function can be run again once the
 * configuration file's keys are known, and decides both folders from scratch each time. The
 * helpers report failures by throwing; these two functions turn the exceptions into the error text
 * of Prepared, so a caller gets either a complete record or a reason.
 */
#include "data/paths.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/bounded_read.h"

namespace quenmark::data {
namespace {

const char kDescriptorName[] = "data_location.json";
const char kUserDescriptor[] = "quenmark/data_location.json";
const char kDescriptorShape[] = "expected a JSON file of at most 64 KiB";

// A text resolved against its documented base.
std::filesystem::path ResolveText(const std::string& text, const std::filesystem::path& base) {
  return ResolveAgainstBase(PathFromLocationText(text), base);
}

// These errors all mean that nothing can exist at the path: a parent is missing, a parent is a
// plain file (as in file.txt/sub), or a name is longer than the system allows. Other errors, such
// as denied access, leave the question open and must not be treated as absence.
bool IsMissing(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
         error == std::errc::filename_too_long;
}

// Reads the descriptor's text, refusing anything but a regular file of at most 64 KiB.
std::string ReadDescriptorText(const std::filesystem::path& descriptor) {
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::status(descriptor, error);
  // This test comes before the general error check because a missing file can be reported through
  // the status type and the error code together.
  if (status.type() == std::filesystem::file_type::not_found || (error && IsMissing(error))) {
    throw std::runtime_error(kDescriptorShape);
  }
  if (error) throw std::filesystem::filesystem_error("status", descriptor, error);
  if (status.type() != std::filesystem::file_type::regular) throw std::runtime_error(kDescriptorShape);
  std::uintmax_t size = std::filesystem::file_size(descriptor, error);
  if (error) throw std::filesystem::filesystem_error("file_size", descriptor, error);
  // A file of exactly 65536 bytes is accepted and one of 65537 is refused. The read below applies
  // the same limit again, since the file can change in between.
  if (size > kMaxLocationDescriptorSize) throw std::runtime_error(kDescriptorShape);

  // Opened without blocking and checked again on the opened file (a FIFO put in its place
  // since the query is refused, as is a file that grew past the limit).
  std::string text;
  switch (platform::ReadBoundedFile(descriptor, kMaxLocationDescriptorSize, text, platform::FinalLink::Follow)) {
    case platform::BoundedReadStatus::Read:
      return text;
    case platform::BoundedReadStatus::NotReadable:
    case platform::BoundedReadStatus::Changed:
      throw std::runtime_error(kDescriptorShape);
    default:
      throw std::runtime_error("cannot read file");
  }
}

void ApplyDescriptor(Paths& paths, const Environment& environment, const std::filesystem::path& descriptor) {
  // Parse errors are thrown, and comments in the JSON count as errors. ReadLocationDescriptor adds
  // the descriptor's path to the message.
  nlohmann::json document = nlohmann::json::parse(ReadDescriptorText(descriptor), nullptr, true, false);
  // The contains tests must stay in front of the subscripts, which would insert a null for a
  // missing key. The version has to be an integer, so 1.0 is refused as well as 2.
  if (!document.is_object() || !document.contains("version") || !document["version"].is_number_integer() ||
      document["version"].get<std::int64_t>() != 1 || !document.contains("mode") || !document["mode"].is_string()) {
    throw std::runtime_error("expected version 1 and a location mode");
  }
  // Relative texts in a descriptor start from the descriptor's own folder: "games" in
  // /apps/data_location.json means /apps/games, whatever the working directory is.
  std::filesystem::path base = descriptor.parent_path();
  const std::string mode = document["mode"].get<std::string>();
  if (mode == "default") {
    paths.mode = Mode::Default;
    paths.data_root = DefaultDataRoot(environment);
  } else if (mode == "portable") {
    paths.mode = Mode::Portable;
    // Needs portable_base, so ResolvePaths fills it in before it reads a descriptor.
    paths.data_root = paths.portable_base / "data";
  } else if (mode == "custom") {
    paths.mode = Mode::Custom;
    // A missing or non-string "path" throws here, so custom mode never falls back to another
    // folder.
    paths.data_root = ResolveText(document.at("path").get<std::string>(), base);
  } else {
    throw std::runtime_error("unknown location mode");
  }
  if (mode != "custom" && document.contains("path")) throw std::runtime_error("path is only valid in custom mode");
  if (document.contains("pending_source")) {
    paths.pending_source = ResolveText(document["pending_source"].get<std::string>(), base);
  }
  // A throw before this point can leave the record partly changed. ResolvePaths discards its
  // record in that case; another caller has to do the same.
  paths.active_descriptor = descriptor;
}

}  // namespace

std::filesystem::path UserDescriptorPath(const Environment& environment) {
  if (environment.platform == Platform::Xdg) {
    return XdgBaseFolder(environment.xdg_config_home, environment, ".config") / kUserDescriptor;
  }
  return RequireAbsolute(environment.local_app_data, "LocalAppData") / kUserDescriptor;
}

std::filesystem::path ResolveAgainstBase(const std::filesystem::path& path, const std::filesystem::path& base) {
  if (!IsAbsolutePath(path) && HasRootName(path)) {
    throw std::runtime_error("Path must be absolute or relative to its documented base: " + Utf8Path(path));
  }
  if (IsAbsolutePath(path)) return NormalForm(path);
  return NormalForm(base / path);
}

std::filesystem::path XdgBaseFolder(const std::string& text, const Environment& environment,
                                    const std::filesystem::path& fallback) {
  if (!text.empty()) {
    std::filesystem::path path = PathFromLocationText(text);
    // A relative XDG text is ignored, not resolved: with "cache" as the text and /home/u as the
    // home folder, the result is /home/u plus the fallback. The home folder is not needed when the
    // text is absolute.
    if (IsAbsolutePath(path)) return NormalForm(path);
  }
  return RequireAbsolute(environment.home_dir, "User home") / fallback;
}

std::filesystem::path DefaultDataRoot(const Environment& environment) {
  if (environment.platform == Platform::Xdg) {
    return XdgBaseFolder(environment.xdg_data_home, environment, ".local/share") / "quenmark";
  }
  return RequireAbsolute(environment.install_dir, "Installation directory") / "data";
}

bool DescriptorExists(const std::filesystem::path& path) {
  if (path.empty()) return false;
  std::error_code error;
  // Because the final link is not followed, a dangling descriptor link counts as present. Reading
  // it then fails with "Invalid data descriptor", where treating it as absent would quietly start
  // the game on a different data folder.
  std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found || (error && IsMissing(error))) return false;
  if (error) throw std::runtime_error("Cannot inspect data descriptor " + Utf8Path(path) + ": " + error.message());
  return true;
}

std::filesystem::path CanonicalPath(const std::filesystem::path& path) {
  std::filesystem::path current = RequireAbsolute(path, "Canonical path");
  std::filesystem::path rest;
  // Climbs from the full path to the nearest ancestor that exists, collecting the missing names in
  // rest. For /data/new/sub, where only /data exists and links to /mnt/d, rest grows to "sub" and
  // then "new/sub", and the result is /mnt/d/new/sub. A dangling link counts as missing, so its
  // name is kept as it stands.
  for (;;) {
    std::error_code error;
    std::filesystem::file_status status = std::filesystem::status(current, error);
    if (status.type() != std::filesystem::file_type::not_found && !(error && IsMissing(error))) {
      // An ancestor that cannot be examined stops the search; climbing past it could leave a link
      // unresolved in the result.
      if (error) throw std::filesystem::filesystem_error("exists", current, error);
      std::filesystem::path canonical = std::filesystem::canonical(current, error);
      if (error) throw std::filesystem::filesystem_error("canonical", current, error);
      return rest.empty() ? canonical : NormalForm(canonical / rest);
    }
    std::filesystem::path parent = current.parent_path();
    // At the root, parent_path returns the path itself, and without this test the loop would not
    // end.
    if (parent == current || parent.empty()) {
      throw std::runtime_error("No existing path ancestor: " + Utf8Path(path));
    }
    rest = rest.empty() ? current.filename() : current.filename() / rest;
    current = parent;
  }
}

void ReadLocationDescriptor(Paths& paths, const Environment& environment, const std::filesystem::path& descriptor) {
  try {
    ApplyDescriptor(paths, environment, descriptor);
  } catch (const std::exception& failure) {
    throw std::runtime_error("Invalid data descriptor " + Utf8Path(descriptor) + ": " + failure.what());
  }
}

void SelectRoot(const Paths& paths, const std::filesystem::path& config_base,
                const std::optional<std::string>& override_text, const std::optional<std::string>& environment_text,
                const std::string& key_text, std::filesystem::path& folder, RootSource& source) {
  source = RootSource::Default;
  // An override counts even when its text is empty, while an empty environment text or key is
  // passed over.
  if (override_text) {
    folder = ResolveText(*override_text, paths.working_dir);
    source = RootSource::SessionOverride;
  } else if (environment_text && !environment_text->empty()) {
    folder = ResolveText(*environment_text, paths.working_dir);
    source = RootSource::EnvironmentVariable;
  } else if (!key_text.empty()) {
    // Keys start from the configuration base, the other two texts from the working directory. With
    // the base /opt/q and the working directory /home/u, the text "saves" gives /opt/q/saves as a
    // key and /home/u/saves as an override.
    folder = ResolveText(key_text, config_base);
    source = RootSource::ConfigurationKey;
  }
}

Prepared ResolveUserAndCacheRoots(const Paths& paths, const Environment& environment,
                                  const SessionOverrides& overrides, const StorageKeys& keys) {
  Prepared result;
  try {
    // All changes go to a copy, so the caller's record is untouched when a later step fails.
    Paths record = paths;
    std::filesystem::path config_base =
        keys.base.empty() ? record.install_dir : RequireAbsolute(keys.base, "TOML path base");

    // SelectRoot leaves the folder alone when no setting applies, so the default has to be in
    // place before the call.
    record.user_data_root = record.data_root / "user";
    SelectRoot(record, config_base, overrides.user_data_root, environment.user_data_root_env, keys.user_data_root,
               record.user_data_root, record.user_data_root_source);

    record.cache_root.clear();
    SelectRoot(record, config_base, overrides.cache_root, environment.cache_root_env, keys.cache_root,
               record.cache_root, record.cache_root_source);
    // The default cache depends on the user-data decision, which is why that one is made first.
    // User data moved to /mnt/s gives /mnt/s/cache. Otherwise the Xdg rules give the XDG cache
    // home's "quenmark", also for a custom data folder, and portable mode or the Windows rules
    // keep the cache inside the data folder.
    if (record.cache_root_source == RootSource::Default) {
      if (record.user_data_root_source != RootSource::Default) {
        record.cache_root = record.user_data_root / "cache";
      } else if (environment.platform == Platform::Xdg && record.mode != Mode::Portable) {
        record.cache_root = XdgBaseFolder(environment.xdg_cache_home, environment, ".cache") / "quenmark";
      } else {
        record.cache_root = record.data_root / "cache";
      }
    }
    result.paths = std::move(record);
  } catch (const std::exception& failure) {
    result.paths.reset();
    result.error = failure.what();
  }
  return result;
}

Prepared ResolvePaths(const Environment& environment, const SessionOverrides& overrides) {
  Prepared result;
  try {
    Paths paths;
    paths.install_dir = RequireAbsolute(environment.install_dir, "Installation directory");
    paths.working_dir = RequireAbsolute(environment.working_dir, "Initial working directory");
    paths.portable_base = paths.install_dir;
    if (environment.platform == Platform::Xdg && !environment.appimage.empty()) {
      // For an AppImage, the portable folder is the one that holds the image file, not the
      // installation folder: /apps/game.AppImage gives /apps, where the install descriptor and
      // portable data are then looked for.
      paths.portable_base = ResolveText(environment.appimage, paths.working_dir).parent_path();
    }
    paths.install_descriptor = paths.portable_base / kDescriptorName;

    // A session choice skips both descriptors, so a broken descriptor cannot block a start with an
    // explicit data folder.
    if (overrides.data_root || (environment.data_root_env && !environment.data_root_env->empty())) {
      if (overrides.data_root) {
        paths.data_root_source = RootSource::SessionOverride;
        paths.data_root = ResolveText(*overrides.data_root, paths.working_dir);
      } else {
        paths.data_root_source = RootSource::EnvironmentVariable;
        paths.data_root = ResolveText(*environment.data_root_env, paths.working_dir);
      }
      paths.session_override = true;
      // Makes PlanConfigurationSource take the defaults file and leave older configurations alone.
      paths.persistent = false;
      paths.mode = Mode::Custom;
    } else if (DescriptorExists(paths.install_descriptor)) {
      // An install descriptor that exists is final: if it is invalid the whole resolution fails,
      // and the user's descriptor is not tried in its place.
      ReadLocationDescriptor(paths, environment, paths.install_descriptor);
      paths.data_root_source = RootSource::InstallDescriptor;
    } else {
      paths.user_descriptor = UserDescriptorPath(environment);
      if (DescriptorExists(paths.user_descriptor)) {
        ReadLocationDescriptor(paths, environment, paths.user_descriptor);
        paths.data_root_source = RootSource::UserDescriptor;
      } else {
        paths.data_root = DefaultDataRoot(environment);
      }
    }

    paths.config_file = paths.data_root / "quenmark.toml";
    paths.logs_dir = paths.data_root / "logs";
    paths.dlc_dir = paths.data_root / "dlc";
    paths.mods_dir = paths.data_root / "mods";
    paths.default_config_file = paths.install_dir / "defaults/quenmark.toml";
    // No configuration has been read yet, so the keys are empty and only overrides, environment
    // texts and defaults decide the two folders at this stage.
    return ResolveUserAndCacheRoots(paths, environment, overrides, StorageKeys{});
  } catch (const std::exception& failure) {
    result.paths.reset();
    result.error = failure.what();
  }
  return result;
}

std::filesystem::path ResolveDlcSource(const Paths& paths, const std::string& text, const std::filesystem::path& base) {
  if (text.empty()) return {};
  // Only the exact text selects the data folder's own dlc folder; "./dlc" is resolved against the
  // base like other relative texts. ApplyAppRunBase makes the same exception, and the two have to
  // stay in step.
  if (text == "dlc") return paths.dlc_dir;
  return ResolveText(text, base);
}

}  // namespace quenmark::data

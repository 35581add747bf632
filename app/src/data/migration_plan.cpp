/*
 * Builds the list of older data to import into a data folder, as JSON source records in the shared
 * PlanState, and settles which configuration file applies and from which folder its relative paths
 * start. PlanConfigurationSource has to run before ApplyAppRunBase, which reads the configuration
 * and from_xdg values it leaves behind. MoveGuestFolders, PlanLegacySources and PlanBundledMod
 * dereference lease_paths, so that pointer must be set before they run. Legacy sources are queued
 * after a check against the journal, whereas MoveGuestFolders renames folders on disk at once.
 * Conflicts that the player has to settle are thrown as errors.
 */
#include "data/migration_plan.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "data/inventory.h"
#include "data/journal.h"
#include "data/storage_keys.h"

namespace quenmark::data {
namespace {

constexpr char kDefaultsResource[] = "defaults/quenmark.toml";
constexpr char kBundledModResource[] = "defaults/mods/pt-br";

// InspectPath reports a link as a link, so a dangling one counts as existing here and its place is
// not taken for free.
bool Exists(const std::filesystem::path& path) { return InspectPath(path) != PathType::NotFound; }

void AddUnlessCompleted(PlanState& state, const nlohmann::json& source) {
  if (!IsCompleted(state.journal, source)) state.planned.push_back(source);
}

// The Documents folder is the system's own: a link there (a Documents folder moved to another
// disk) counts when it leads to a folder. Anything else, a dangling link included, is a
// Documents folder that is not there.
bool IsDocumentsDirectory(const std::filesystem::path& documents) {
  const PathType type = InspectPath(documents);
  if (type == PathType::Directory) return true;
  std::error_code error;
  return type == PathType::SymbolicLink && std::filesystem::is_directory(documents, error);
}

nlohmann::json ConfigurationSource(const std::filesystem::path& candidate, const std::filesystem::path& defaults) {
  nlohmann::json source = SourceRecord("config", candidate, "quenmark.toml");
  // Wherever the defaults are chosen, the candidate is a copy of default_config_file itself, so
  // comparing the paths is enough to recognise them.
  if (candidate == defaults) source["resource"] = kDefaultsResource;
  return source;
}

std::filesystem::path DataHome(const Environment& environment) {
  return XdgDirectory(environment.xdg_data_home, environment, ".local/share");
}

// The ready AppImage payloads in the cache, in listing order.
std::vector<std::filesystem::path> ReadyPayloads(const Environment& environment) {
  const std::filesystem::path payloads =
      XdgDirectory(environment.xdg_cache_home, environment, ".cache") / "quenmark/appimage";
  GuardPath(payloads);
  std::vector<std::filesystem::path> ready;
  // A cache folder that is absent means no payloads; directory_iterator would throw on it.
  if (InspectPath(payloads) != PathType::Directory) return ready;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(payloads)) {
    GuardPath(entry.path());
    if (InspectPath(entry.path()) != PathType::Directory) continue;
    const std::filesystem::path marker = entry.path() / ".ready";
    GuardPath(marker);
    // A payload folder without its marker is passed over, so nothing is imported from it and
    // ApplyAppRunBase cannot pick it as the base. The iterator's order is unspecified, so callers
    // must not read a priority into the list.
    if (Exists(marker)) ready.push_back(entry.path());
  }
  return ready;
}

}  // namespace

void PlanConfigurationSource(PlanState& state) {
  const Paths& input = state.input;
  // A configuration already in the data folder keeps the base recorded in the journal, so its
  // relative paths go on meaning the same folders. This base stands when the function returns
  // early below; otherwise it is replaced.
  state.base = state.journal.contains("config_base")
                   ? PathFromUtf8(state.journal.at("config_base").get<std::string>())
                   : input.install_dir;
  state.configuration = input.config_file;
  state.from_xdg = false;
  GuardPath(input.config_file);
  if (Exists(input.config_file)) return;

  state.base = state.options.legacy_config_base.empty() ? input.install_dir : state.options.legacy_config_base;
  std::filesystem::path candidate;
  if (input.persistent) {
    if (!input.pending_source) {
      candidate = input.install_dir / "quenmark.toml";
      if (state.environment.platform == Platform::Xdg) {
        std::filesystem::path xdg = XdgDirectory(state.environment.xdg_config_home, state.environment, ".config") /
                                    "quenmark/quenmark.toml";
        // The XDG file wins over the one in the installation folder. from_xdg becomes true only
        // when that file exists, which is why the fallback to the defaults for a missing candidate
        // does not have to reset it.
        if (Exists(xdg)) {
          candidate = xdg;
          state.from_xdg = true;
        }
      }
    } else {
      const std::filesystem::path& pending = *input.pending_source;
      candidate = pending / "quenmark.toml";
      const std::filesystem::path pending_journal = pending / kMigrationFolderName;
      GuardPath(pending_journal);
      if (Exists(pending_journal / kJournalFileName)) {
        GuardPath(pending);
        nlohmann::json journal = ReadMigrationJournal(pending_journal, CanonicalPath(pending));
        // A journal that still holds a transaction means the pending folder is itself half
        // migrated, and importing from it could copy an incomplete state.
        if (journal.contains("transaction")) throw std::runtime_error("Pending source has an incomplete migration");
        // The base recorded by the pending folder overrides even legacy_config_base, because the
        // relative paths in its configuration were written against that base.
        if (journal.contains("config_base")) state.base = PathFromUtf8(journal.at("config_base").get<std::string>());
      }
    }
  }
  // A session that is not persistent, such as one with a data folder override, starts from the
  // defaults and never looks at older configurations. The base goes back to the installation
  // folder together with the candidate.
  if (!input.persistent || !Exists(candidate)) {
    candidate = input.default_config_file;
    state.base = input.install_dir;
  }

  nlohmann::json source = ConfigurationSource(candidate, input.default_config_file);
  if (IsCompleted(state.journal, source)) {
    // The data folder's configuration was imported once and has been removed since, as a
    // player does to reset the settings: it gets the defaults file again, although that
    // import is listed as completed.
    candidate = input.default_config_file;
    state.base = input.install_dir;
    // Here the XDG file may have been the candidate, so the flag has to be cleared; otherwise
    // ApplyAppRunBase would search for a payload on behalf of the defaults file.
    state.from_xdg = false;
    source = ConfigurationSource(candidate, input.default_config_file);
  }
  state.planned.insert(state.planned.begin(), std::move(source));
  state.configuration = candidate;
}

void ApplyAppRunBase(PlanState& state, const toml::table& configuration) {
  const Environment& environment = state.environment;
  // An explicit legacy_config_base was already applied by PlanConfigurationSource and is not
  // overridden by the search.
  if (!state.from_xdg || !state.options.legacy_config_base.empty() || environment.appimage.empty()) return;
  bool relative = false;
  for (const char* key : {"user_data_root", "cache_root", "dlc_source_path"}) {
    const toml::node* node = configuration.get(key);
    const std::string text = node != nullptr && node->is_string() ? node->as_string()->get() : std::string();
    // The exact text "dlc" stands for the data folder's own dlc folder in ResolveDlcSource and
    // does not depend on the base, so it does not count as relative. For example, cache_root =
    // "cache" makes a base necessary, while cache_root = "/mnt/cache" does not.
    if (text.empty() || (std::string(key) == "dlc_source_path" && text == "dlc")) continue;
    if (!IsAbsolutePath(PathFromUtf8(text))) relative = true;
  }
  if (!relative || ConfigurationLinksTo(state.configuration, state.input.install_dir)) {
    state.base = state.input.install_dir;
    return;
  }
  std::vector<std::filesystem::path> matches;
  for (const std::filesystem::path& payload : ReadyPayloads(environment)) {
    if (ConfigurationLinksTo(state.configuration, payload)) matches.push_back(payload);
  }
  // Exactly one payload must match. With none the old base is unknown, and with two the same
  // relative path could mean either folder, so guessing might open the wrong saves.
  if (matches.size() != 1) {
    throw std::runtime_error(
        "Cannot determine the historical AppRun executable directory for relative paths in " +
        Utf8Path(state.configuration) +
        ". Restore the original payload cache or change those paths to absolute locations before retrying. Use "
        "--data_root for an isolated session.");
  }
  state.base = matches.front();
}

void MoveGuestFolders(PlanState& state) {
  // The "user" folder below is the user-data folder only under the default choice; with a folder
  // set elsewhere, moving guests there would hide them from the game.
  if (state.lease_paths->user_data_root_source != RootSource::Default) return;
  std::vector<std::filesystem::path> guests;
  // The names are collected before anything is renamed, because changing a folder while
  // directory_iterator walks it leaves unspecified which entries it returns.
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(state.root)) {
    if (IsGuestEntry(entry.path())) guests.push_back(entry.path());
  }
  if (guests.empty()) return;
  // Sorting makes the order of moves and notes the same on every system, and with it the guest at
  // which a conflict stops the run.
  std::sort(guests.begin(), guests.end());
  const std::filesystem::path user = state.root / "user";
  EnsureDirectory(user);
  for (const std::filesystem::path& guest : guests) {
    GuardPath(guest);
    if (InspectPath(guest) != PathType::Directory) {
      throw std::runtime_error("Expected guest directory: " + Utf8Path(guest));
    }
    const std::filesystem::path target = user / guest.filename();
    GuardPath(target);
    // This test has to come before the rename, which on POSIX systems silently replaces an empty
    // target folder.
    if (Exists(target)) {
      throw std::runtime_error("Saves and content exist both in " + Utf8Path(guest) + " and in " + Utf8Path(target) +
                               ". Keep one of them (back up the other) and start the game again.");
    }
    // Guests moved before a later failure stay moved. The next run no longer finds them in the
    // root and continues with the rest. A rename cannot cross file systems, so it throws if "user"
    // lies on another one.
    std::filesystem::rename(guest, target);
    state.notes.push_back("Moved " + Utf8Path(guest) + " to " + Utf8Path(target));
  }
}

void PlanLegacySources(PlanState& state) {
  const Paths& input = state.input;
  const Environment& environment = state.environment;
  const bool xdg = environment.platform == Platform::Xdg;

  if (state.lease_paths->user_data_root_source == RootSource::Default) {
    if (input.pending_source) {
      // A pending data folder may hold guests in its "user" folder or, in the older layout that
      // MoveGuestFolders also handles, directly inside it, so both places are planned.
      AddUnlessCompleted(state, SourceRecord("guest", *input.pending_source / "user", ""));
      AddUnlessCompleted(state, SourceRecord("guest", *input.pending_source, ""));
    } else if (!xdg) {
      // Looked up and checked at every start, also long after its guest data was imported:
      // a Documents folder that is configured but missing is a disconnected drive, and
      // starting without it would hide saves the player expects to see.
      std::filesystem::path documents;
      if (state.options.documents_folder) {
        state.options.documents_folder(documents);
      } else {
        documents = DocumentsFolder();
      }
      // Without any Documents folder there is no older guest data to bring over.
      if (!documents.empty()) {
        AddTrustedRoot(state.trusted_roots, documents);
        GuardPath(documents);
        if (!IsDocumentsDirectory(documents)) {
          throw std::runtime_error("Windows Documents is unavailable: " + Utf8Path(documents) +
                                   ". Reconnect the original storage or choose --data_root for an isolated session.");
        }
        AddUnlessCompleted(state, SourceRecord("guest", documents / "quenmark", ""));
      }
    } else {
      AddUnlessCompleted(state, SourceRecord("guest", DataHome(environment) / "quenmark", ""));
    }
  }

  if (input.pending_source) {
    for (const char* name : {"logs", "dlc", "mods"}) {
      AddUnlessCompleted(state, SourceRecord(name, *input.pending_source / name, name));
    }
    // With a pending source, the installation, XDG and payload folders below are not consulted at
    // all.
    return;
  }
  std::filesystem::path logs = input.install_dir / "logs";
  if (xdg) {
    std::filesystem::path state_logs =
        XdgDirectory(environment.xdg_state_home, environment, ".local/state") / "quenmark/logs";
    if (Exists(state_logs)) logs = state_logs;
  }
  // The target follows the platform, not the folder that was found: under the Xdg rules,
  // install_dir/logs also goes to logs/legacy/xdg when there are no state logs.
  AddUnlessCompleted(state, SourceRecord("logs", logs, xdg ? "logs/legacy/xdg" : "logs/legacy/install"));
  AddUnlessCompleted(state, SourceRecord("dlc", input.install_dir / "dlc", "dlc"));
  AddUnlessCompleted(state, SourceRecord("mods", input.install_dir / "mods", "mods"));
  // The two folders differ when ResolvePaths derived portable_base from an AppImage: for
  // /apps/game.AppImage this adds /apps/mods. When they are equal, the test keeps the same source
  // from being planned twice.
  if (input.portable_base != input.install_dir) {
    AddUnlessCompleted(state, SourceRecord("mods", input.portable_base / "mods", "mods"));
  }
  if (xdg && !environment.appimage.empty()) {
    // Each ready payload contributes its own sources, so several records can share the targets
    // "dlc" and "mods".
    for (const std::filesystem::path& payload : ReadyPayloads(environment)) {
      AddUnlessCompleted(state, SourceRecord("dlc", payload / "dlc", "dlc"));
      AddUnlessCompleted(state, SourceRecord("mods", payload / "mods", "mods"));
    }
  }
}

// The record is returned in a separate array and does not enter state.planned, so the caller has
// to carry it out itself. Both guards run before the existence test and can throw even when the
// mod is already in place.
nlohmann::json PlanBundledMod(PlanState& state) {
  const std::filesystem::path mod = state.input.install_dir / kBundledModResource;
  const std::filesystem::path target = state.lease_paths->mods_dir / "pt-br";
  GuardPath(target);
  GuardPath(mod);
  nlohmann::json planned = nlohmann::json::array();
  // No completion test: whenever the data folder lacks the mod it comes back, also after the
  // player removed it.
  if (Exists(target) || !Exists(mod)) return planned;
  if (InspectPath(mod) != PathType::Directory) {
    throw std::runtime_error("Bundled PT-BR is not a directory: " + Utf8Path(mod));
  }
  nlohmann::json source = SourceRecord("bundled_mod", mod, "mods/pt-br");
  source["resource"] = kBundledModResource;
  planned.push_back(std::move(source));
  return planned;
}

}  // namespace quenmark::data

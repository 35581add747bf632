#include "data/migration_plan.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/inventory.h"
#include "data/journal.h"
#include "data/storage_keys.h"

namespace quenmark::data {
namespace {

constexpr char kDefaultsResource[] = "defaults/quenmark.toml";
constexpr char kBundledModResource[] = "defaults/mods/pt-br";

bool Exists(const std::filesystem::path& path) { return InspectPath(path) != PathType::NotFound; }

void AddUnlessCompleted(PlanState& state, const nlohmann::json& source) {
  if (!IsCompleted(state.journal, source)) state.planned.push_back(source);
}

// The completed source objects of the journal, each parsed back from its text.
std::vector<nlohmann::json> CompletedSources(const nlohmann::json& journal) {
  std::vector<nlohmann::json> sources;
  for (const nlohmann::json& entry : journal.at("completed")) {
    if (!entry.is_string()) continue;
    nlohmann::json source = nlohmann::json::parse(entry.get<std::string>(), nullptr, false);
    if (source.is_object()) sources.push_back(std::move(source));
  }
  return sources;
}

std::string TextOf(const nlohmann::json& source, const char* key) {
  auto found = source.find(key);
  return found != source.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Whether guest data was already imported from a Documents folder. A Documents source is a
// guest source of a folder named "quenmark"; an earlier data folder can carry that name too,
// but its guest source always comes with the logs source of the same folder.
bool DocumentsImportCompleted(const nlohmann::json& journal) {
  for (const nlohmann::json& source : CompletedSources(journal)) {
    if (TextOf(source, "kind") != "guest" || TextOf(source, "to") != "") continue;
    std::filesystem::path folder;
    try {
      folder = PathFromUtf8(TextOf(source, "from"));
    } catch (const std::exception&) {
      continue;  // not a path this preparation could have recorded
    }
    if (folder.filename() != "quenmark") continue;
    if (!IsCompleted(journal, SourceRecord("logs", folder / "logs", "logs"))) return true;
  }
  return false;
}

// Whether the default translation mod was imported once, from wherever the installation was.
bool BundledModCompleted(const nlohmann::json& journal) {
  for (const nlohmann::json& source : CompletedSources(journal)) {
    if (TextOf(source, "kind") == "bundled_mod" && TextOf(source, "resource") == kBundledModResource) return true;
  }
  return false;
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
  if (InspectPath(payloads) != PathType::Directory) return ready;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(payloads)) {
    GuardPath(entry.path());
    if (InspectPath(entry.path()) != PathType::Directory) continue;
    const std::filesystem::path marker = entry.path() / ".ready";
    GuardPath(marker);
    if (Exists(marker)) ready.push_back(entry.path());
  }
  return ready;
}

}  // namespace

void PlanConfigurationSource(PlanState& state) {
  const Paths& input = state.input;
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
        if (journal.contains("transaction")) throw std::runtime_error("Pending source has an incomplete migration");
        if (journal.contains("config_base")) state.base = PathFromUtf8(journal.at("config_base").get<std::string>());
      }
    }
  }
  if (!input.persistent || !Exists(candidate)) {
    candidate = input.default_config_file;
    state.base = input.install_dir;
  }

  nlohmann::json source = SourceRecord("config", candidate, "quenmark.toml");
  if (candidate == input.default_config_file) source["resource"] = kDefaultsResource;
  if (IsCompleted(state.journal, source)) {
    // Imported once and removed since: importing the same file again is not what a completed
    // source means, so this run has no configuration file and starts with default settings.
    state.configuration.clear();
    state.from_xdg = false;
    return;
  }
  state.planned.insert(state.planned.begin(), std::move(source));
  state.configuration = candidate;
}

void ApplyAppRunBase(PlanState& state, const toml::table& configuration) {
  const Environment& environment = state.environment;
  if (!state.from_xdg || !state.options.legacy_config_base.empty() || environment.appimage.empty()) return;
  bool relative = false;
  for (const char* key : {"user_data_root", "cache_root", "dlc_source_path"}) {
    const toml::node* node = configuration.get(key);
    const std::string text = node != nullptr && node->is_string() ? node->as_string()->get() : std::string();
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
  if (state.lease_paths->user_data_root_source != RootSource::Default) return;
  std::vector<std::filesystem::path> guests;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(state.root)) {
    if (IsGuestEntry(entry.path())) guests.push_back(entry.path());
  }
  if (guests.empty()) return;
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
    if (Exists(target)) {
      throw std::runtime_error("Saves and content exist both in " + Utf8Path(guest) + " and in " + Utf8Path(target) +
                               ". Keep one of them (back up the other) and start the game again.");
    }
    std::filesystem::rename(guest, target);
  }
}

void PlanLegacySources(PlanState& state) {
  const Paths& input = state.input;
  const Environment& environment = state.environment;
  const bool xdg = environment.platform == Platform::Xdg;

  if (state.lease_paths->user_data_root_source == RootSource::Default) {
    if (input.pending_source) {
      AddUnlessCompleted(state, SourceRecord("guest", *input.pending_source / "user", ""));
      AddUnlessCompleted(state, SourceRecord("guest", *input.pending_source, ""));
    } else if (!xdg) {
      // Once its guest data is imported, the Documents folder is not needed again: a removed
      // drive or a redirected folder must not stop later starts.
      if (!DocumentsImportCompleted(state.journal)) {
        std::filesystem::path documents;
        if (state.options.documents_folder) {
          state.options.documents_folder(documents);
        } else {
          documents = DocumentsFolder();
        }
        AddTrustedRoot(state.trusted_roots, documents);
        GuardPath(documents);
        if (InspectPath(documents) != PathType::Directory) {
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
    return;
  }
  std::filesystem::path logs = input.install_dir / "logs";
  if (xdg) {
    std::filesystem::path state_logs =
        XdgDirectory(environment.xdg_state_home, environment, ".local/state") / "quenmark/logs";
    if (Exists(state_logs)) logs = state_logs;
  }
  AddUnlessCompleted(state, SourceRecord("logs", logs, xdg ? "logs/legacy/xdg" : "logs/legacy/install"));
  AddUnlessCompleted(state, SourceRecord("dlc", input.install_dir / "dlc", "dlc"));
  AddUnlessCompleted(state, SourceRecord("mods", input.install_dir / "mods", "mods"));
  if (input.portable_base != input.install_dir) {
    AddUnlessCompleted(state, SourceRecord("mods", input.portable_base / "mods", "mods"));
  }
  if (xdg && !environment.appimage.empty()) {
    for (const std::filesystem::path& payload : ReadyPayloads(environment)) {
      AddUnlessCompleted(state, SourceRecord("dlc", payload / "dlc", "dlc"));
      AddUnlessCompleted(state, SourceRecord("mods", payload / "mods", "mods"));
    }
  }
}

nlohmann::json PlanBundledMod(PlanState& state) {
  const std::filesystem::path mod = state.input.install_dir / kBundledModResource;
  const std::filesystem::path target = state.lease_paths->mods_dir / "pt-br";
  GuardPath(target);
  GuardPath(mod);
  nlohmann::json planned = nlohmann::json::array();
  // Imported once is enough: a mod the player removed stays removed.
  if (Exists(target) || !Exists(mod) || BundledModCompleted(state.journal)) return planned;
  if (InspectPath(mod) != PathType::Directory) {
    throw std::runtime_error("Bundled PT-BR is not a directory: " + Utf8Path(mod));
  }
  nlohmann::json source = SourceRecord("bundled_mod", mod, "mods/pt-br");
  source["resource"] = kBundledModResource;
  planned.push_back(std::move(source));
  return planned;
}

}  // namespace quenmark::data

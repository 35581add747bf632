/*
 * Carries out the separate steps of a start: securing the data folder, locating game and update
 * data, and preparing marker, hint text and shader cache. PrepareDataFolder comes first and stops
 * at its first failure, leaving the reason in the error field and whatever it had already obtained
 * in the result. ReportDataBootstrapFailure turns such a reason into a log entry, a line on
 * standard error and a message box. The search functions try their sources in a fixed order and
 * return the first that fits. Apart from the process-wide settings and the logger, the steps share
 * no state; results travel through return values and output parameters.
 */
#include "app/startup_steps.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <vantor/cvar.h>
#include <vantor/flags.h>
#include <vantor/logging.h>
#include <vantor/string_util.h>

#include "app/settings_flags.h"
#include "data/lock.h"
#include "logging/log_text.h"
#include "platform/dialogs.h"
#include "platform/process.h"
#include "platform/bounded_read.h"
#include "platform/file_write.h"
#include "platform/private_folder.h"

namespace quenmark {
namespace fs = std::filesystem;
using vantor::cvar::Source;

namespace {

// The line is passed as an argument and not as the format, so braces in a path are printed as they
// are. Without a logger the line is dropped.
void LogInfo(const std::string& line) {
  if (auto logger = vantor::GetLoggerRaw(vantor::kLogCategoryCore)) logger->info("{}", line);
}

// The error-code overload keeps an unreadable or missing path from throwing; it simply counts as
// no folder.
bool IsDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Resolving links needs the path to exist. Failure gives an empty path, which ChooseGameDataRoot
// takes as a reason to go on to its search.
fs::path CanonicalOrEmpty(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? fs::path() : canonical;
}

}  // namespace

std::string WaitForPredecessor(std::uint32_t pid, std::chrono::milliseconds limit, bool* ended) {
  if (ended) *ended = false;
  // Waiting for this very process could only end by running out the limit, so its own id is
  // treated like 0.
  if (pid == 0 || pid == platform::CurrentProcessId()) return {};
  platform::ProcessEndWait result = platform::WaitForProcessEnd(pid, static_cast<int>(limit.count()));
  if (ended) *ended = result == platform::ProcessEndWait::kEnded;
  // Only a timeout produces a note; with the default limit it says 30 s. The other outcomes return
  // empty text and differ only in `ended`.
  if (result != platform::ProcessEndWait::kTimedOut) return {};
  return "Process " + std::to_string(pid) + " was still running after " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
         " s; starting without waiting for it";
}

data::SessionOverrides CollectSessionOverrides() {
  data::SessionOverrides overrides;
  auto take = [](const char* name, std::optional<std::string>& field) {
    // The field stays unset unless the command line gave the value, so an empty text given there
    // remains distinguishable from no text at all.
    if (vantor::cvar::GetFlagSource(name) == Source::kCommandLine) field = vantor::cvar::GetFlagByName(name);
  };
  take("data_root", overrides.data_root);
  take("user_data_root", overrides.user_data_root);
  take("cache_root", overrides.cache_root);
  return overrides;
}

// The normal form is worked out from the text alone, without asking the disk: "../games" against
// "/opt/app" becomes "/opt/games".
fs::path AbsoluteFromText(std::string_view text, const fs::path& base) {
  fs::path path = vantor::to_path(text);
  if (!path.is_absolute()) path = base / path;
  return path.lexically_normal();
}

std::optional<fs::path> RequestedGameDataRoot(const fs::path& working_dir) {
  Source source = vantor::cvar::GetFlagSource("game_data_root");
  if (source != Source::kEnvironment && source != Source::kCommandLine) return std::nullopt;
  const std::string& text = FLAGS_game_data_root_storage_();
  // Without this test an empty text would be joined to the working folder and come back as if that
  // folder had been requested.
  if (text.empty()) return std::nullopt;
  return AbsoluteFromText(text, working_dir);
}

DataFolderStartup PrepareDataFolder(const fs::path& executable_folder) {
  DataFolderStartup result;
  // The wait must come before the bootstrap, which locks the data folder: a predecessor still
  // shutting down may hold that lock.
  result.predecessor_note =
      WaitForPredecessor(FLAGS_restart_wait_pid_storage_(), kPredecessorWaitLimit, &result.predecessor_ended);
  if (!result.predecessor_note.empty()) {
    // Logging does not run yet; the caller logs the note again once it does.
    std::fprintf(stderr, "[quenmark] %s\n", result.predecessor_note.c_str());
  }
  // Exceptions from the steps below become the error text, so the caller has one place to look for
  // a failure.
  try {
    data::EnvironmentResult snapshot = data::ReadEnvironment(executable_folder);
    if (!snapshot.environment) {
      result.error = snapshot.error;
      return result;
    }
    data::SessionOverrides overrides = CollectSessionOverrides();
    data::Prepared prepared = data::ResolvePaths(*snapshot.environment, overrides);
    if (!prepared.paths) {
      result.error = prepared.error;
      return result;
    }
    // Stored before the bootstrap runs, so that a failure there still leaves the resolved folders
    // for ReportDataBootstrapFailure.
    result.paths = *prepared.paths;
    data::BootstrapResult bootstrap = data::Bootstrap(*prepared.paths, *snapshot.environment, overrides, {});
    if (!bootstrap.lease) {
      result.error = bootstrap.error;
      return result;
    }
    // Moved into the result before the write check, so an early return there does not give up the
    // lease with the local object.
    result.lease = std::move(bootstrap.lease);
    // Relative text is resolved against the working folder in the snapshot, the same snapshot the
    // storage paths were resolved from.
    result.requested_game_data_root = RequestedGameDataRoot(snapshot.environment->working_dir);
    data::WriteCheck check = data::EnsureWritableDirectory(result.lease->paths);
    if (!check.ok) {
      result.error = check.error;
      return result;
    }
    // Moved last, because the steps above still read the snapshot and the overrides.
    result.environment = std::move(snapshot.environment);
    result.session_overrides = std::move(overrides);
  } catch (const std::exception& failure) {
    result.error = failure.what();
  }
  return result;
}

VerificationRequest VerificationFromCommandLine() {
  VerificationRequest request;
  if (vantor::cvar::GetFlagSource("incident_test") == Source::kCommandLine) {
    request.incident_test = FLAGS_incident_test_storage_();
  }
  if (vantor::cvar::GetFlagSource("sentry_test") == Source::kCommandLine) {
    request.sentry_test = FLAGS_sentry_test_storage_();
  }
  return request;
}

fs::path BootstrapLogFolder() {
  // The temporary folder is shared with every other user of the machine: the folder is the
  // player's own, named for the player, so that no one else can make it first.
  return fs::temp_directory_path() / ("quenmark-" + platform::CurrentUserId()) / "bootstrap";
}

namespace {

// Makes the bootstrap log folder and its parent for the player alone and opens the log file
// without following a link; throws with the reason when either is refused. Nobody but the
// player can change what the folder holds, so the logger that opens the file next by its
// name opens this same file.
void PrepareBootstrapLog(const fs::path& folder, const fs::path& log) {
  // The parent comes first because the log folder is created inside it; a refusal of either one
  // ends the preparation before the file is opened.
  for (const fs::path& private_folder : {folder.parent_path(), folder}) {
    if (const std::error_code refused = platform::MakePrivateFolder(private_folder)) {
      throw std::runtime_error("cannot use " + vantor::path_to_utf8(private_folder) + ": " + refused.message());
    }
  }
  platform::OutputFile file(log, platform::OutputMode::Append);
  if (!file) throw std::runtime_error("cannot open " + vantor::path_to_utf8(log) + ": " + file.error().message());
}

}  // namespace

// The report builds up in one text. Trouble with the log adds a line to it and never replaces the
// original message, and standard error and the box are served after the try block in either case.
std::string ReportDataBootstrapFailure(std::string_view message, std::string& log_file_text,
                                       const data::Paths* paths) {
  std::string text = "Could not prepare the data folder.\n" + std::string(message);
  try {
    log_file_text = FLAGS_log_file_storage_();
    std::optional<std::string> file;
    // An empty setting leaves `file` unset, which selects the bootstrap folder further down.
    if (!log_file_text.empty()) file = log_file_text;
    vantor::LogConfig config = vantor::BuildLogConfig(file, FLAGS_log_level_storage_());
    if (paths != nullptr && !paths->data_root.empty()) {
      config.reserved_folder = vantor::path_to_utf8(paths->data_root);
      config.reserved_logs_folder = vantor::path_to_utf8(paths->logs_dir);
    }
    fs::path folder = BootstrapLogFolder();
    config.log_folder = vantor::path_to_utf8(folder);
    // The process id in the name gives failing starts that run at the same time separate log
    // files.
    config.app_name = "quenmark_bootstrap_" + std::to_string(platform::CurrentProcessId());
    // The runtime's name for the file in the folder; the folder itself is ours to make.
    const fs::path bootstrap_log = folder / (config.app_name + ".log");
    // Only the default location is prepared here; a log file named by the setting goes straight to
    // InitLogging.
    if (!file) PrepareBootstrapLog(folder, bootstrap_log);
    if (!vantor::InitLogging(config)) {
      throw std::runtime_error("cannot open " + (file ? *file : vantor::path_to_utf8(bootstrap_log)));
    }
    if (auto logger = vantor::GetLoggerRaw(vantor::kLogCategoryCore)) logger->error("[quenmark] {}", text);
    // Flushed before the text names the log and the box appears, so the entry can be read while
    // the box is still open.
    vantor::FlushLogging();
    // Names the folder for the default log, but the file itself when the setting chose one.
    text += "\nDiagnostic log: " + (log_file_text.empty() ? config.log_folder : log_file_text);
  } catch (const std::exception& failure) {
    text += "\nCould not open diagnostic log: " + std::string(failure.what());
  }
  text += "\nResolve the reported issue and retry. Use --data_root or VANTOR_DATA_ROOT to select an isolated "
          "writable folder.";
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  // Through the platform's box, which a run nobody watches has answered at once.
  platform::ShowFatalMessage("quenmark", text);
  return text;
}

// One status query answers both tests. Other kinds of entry, such as a device or a FIFO, give
// false.
bool IsExistingFileOrDirectory(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  if (error) return false;
  return fs::is_directory(status) || fs::is_regular_file(status);
}

toml::table ReadActiveConfig(const fs::path& config_file) {
  std::string content;
  if (platform::ReadBoundedFile(config_file, platform::kMaxSettingsFileBytes, content, platform::FinalLink::Follow) !=
      platform::BoundedReadStatus::Read) {
    throw std::runtime_error("Cannot reopen the active TOML: " + vantor::path_to_utf8(config_file));
  }
  // The path goes along as the source name, so that a syntax error can tell which file it is in.
  return toml::parse(std::move(content), vantor::path_to_utf8(config_file));
}

std::optional<std::string> ConfigText(const toml::table& config, std::string_view key) {
  if (const toml::node* node = config.get(key)) {
    if (const auto* text = node->as_string()) return text->get();
  }
  return std::nullopt;
}

fs::path ChooseGameDataRoot(const fs::path& current, const toml::table& config,
                            const std::function<fs::path()>& find_game_root, bool& custom_game_root_set) {
  // An existing current root wins before the configuration is looked at, and
  // `custom_game_root_set` then keeps the caller's value.
  if (!current.empty() && IsExistingFileOrDirectory(current)) return current;
  fs::path root = current;
  if (std::optional<std::string> custom = ConfigText(config, "custom_game_root")) {
    // Set from the text alone, so it becomes true even when the named path does not exist. An
    // absent or non-string key leaves it alone.
    custom_game_root_set = !custom->empty();
    if (custom_game_root_set) {
      fs::path path = vantor::to_path(*custom);
      if (IsExistingFileOrDirectory(path)) {
        // If the path cannot be made canonical the root becomes empty, and the search below gets
        // its turn.
        root = CanonicalOrEmpty(path);
        LogInfo("[quenmark] Using custom_game_root from TOML: " + EscapeControls(vantor::path_to_utf8(root)));
      }
    }
  }
  if (root.empty() && find_game_root) {
    root = find_game_root();
    if (!root.empty()) {
      LogInfo("[quenmark] Auto-detected game_data_root: " + EscapeControls(vantor::path_to_utf8(root)));
    }
  }
  return root;
}

std::optional<fs::path> FindUpdateDataRoot(const fs::path& game_data_root, const fs::path& config_file) {
  if (game_data_root.empty()) return std::nullopt;
  std::error_code error;
  bool exists = fs::exists(config_file, error);
  // A missing file is no error and only skips this source; a failed inquiry is thrown from outside
  // the try block, so the handler below does not swallow it.
  if (error) throw fs::filesystem_error("exists", config_file, error);
  if (exists) {
    try {
      toml::table config = ReadActiveConfig(config_file);
      std::optional<std::string> text = ConfigText(config, "update_data_root");
      if (text && !text->empty()) {
        fs::path path = vantor::to_path(*text);
        // A configured folder that does not exist is passed over, and the setting and the
        // neighbouring folders are still tried.
        if (IsDirectory(path)) {
          fs::path root = CanonicalOrEmpty(path);
          LogInfo("[quenmark] Using update_data_root from TOML: " + vantor::path_to_utf8(root));
          return root;
        }
      }
    } catch (const std::exception&) {
      // An unreadable file only means the other sources are asked.
    }
  }
  const std::string& setting = FLAGS_update_data_root_storage_();
  if (!setting.empty()) {
    fs::path path = vantor::to_path(setting);
    if (IsDirectory(path)) {
      fs::path root = CanonicalOrEmpty(path);
      LogInfo("[quenmark] Using update_data_root from cvar: " + vantor::path_to_utf8(root));
      return root;
    }
  }
  fs::path parent = game_data_root.parent_path();
  // The name outranks the place. For "/games/q" the order is "/games/q/title_update",
  // "/games/title_update", "/games/q/update", "/games/update".
  for (const fs::path& candidate : {game_data_root / "title_update", parent / "title_update",
                                    game_data_root / "update", parent / "update"}) {
    if (IsDirectory(candidate)) {
      fs::path root = CanonicalOrEmpty(candidate);
      LogInfo("[quenmark] Auto-detected update_data_root: " + vantor::path_to_utf8(root));
      return root;
    }
  }
  return std::nullopt;
}

fs::path WriteLaunchMarker(const fs::path& data_root, bool& existed) {
  fs::path marker = data_root / "launch.marker";
  std::error_code error;
  // A failed inquiry counts as no marker. This must be read before the replacement below, after
  // which a marker would be found on every start.
  existed = fs::exists(marker, error) && !error;
  fs::create_directories(data_root, error);
  // Through a temporary renamed over the marker: a link or a FIFO another process put at
  // either name is replaced, never written through or waited on.
  fs::path temporary = marker;
  temporary += ".tmp";
  // The outcome is not examined, so a folder that cannot be written does not stop the start.
  platform::ReplaceFileContents(marker, temporary, "started\n", platform::Flush::No);
  return marker;
}

int CrashReportingConsent() {
  // Reporting that is switched on counts as consent whatever source set it, even if the question
  // was never asked.
  if (FLAGS_crash_reporting_storage_()) return 2;
  Source source = vantor::cvar::GetFlagSource("crash_reporting");
  // An "off" from the environment or the command line is itself an answer, so no question is due;
  // an "off" from elsewhere counts only once the question has been answered.
  if (source != Source::kEnvironment && source != Source::kCommandLine && !FLAGS_crash_reporting_asked_storage_()) {
    return 1;
  }
  return 0;
}

std::string ChordDisplayText(std::string_view chord) {
  std::string text;
  for (char c : chord) {
    if (c == '+') {
      text += " + ";
    } else {
      text += c;
    }
  }
  return text;
}

// Works through the format once, from left to right, and never rescans inserted text, so a percent
// sign in `key` or `chord` has no effect. "%s or %s, 100%%" with "F1" and "Back + Start" gives "F1
// or Back + Start, 100%".
std::string FormatShortcutHint(std::string_view format, std::string_view key, std::string_view chord) {
  constexpr std::size_t kLimit = 511;
  std::string text;
  int filled = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A percent sign at the very end has no partner and is copied as it stands.
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        text += '%';
        // Steps over the second percent sign, so that "%%s" yields a literal "%s" and does not
        // take up an argument.
        ++i;
        continue;
      }
      if (format[i + 1] == 's' && filled < 2) {
        // The old value of `filled` picks the text: 0 gives the key, 1 the chord. A third "%s"
        // fails the test above and is copied.
        text += filled++ == 0 ? key : chord;
        ++i;
        continue;
      }
    }
    text += format[i];
  }
  if (text.size() > kLimit) text.resize(kLimit);
  return text;
}

std::size_t SeedShaderFiles(const fs::path& source, const fs::path& cache_root) {
  if (!IsDirectory(source) || cache_root.empty()) return 0;
  fs::path destination = cache_root / "shaders" / "shareable";
  std::error_code error;
  fs::create_directories(destination, error);
  std::size_t copied = 0;
  // A folder that cannot be opened sets `error`, and the loop ends before its first round with
  // nothing copied. Only the top level is read; subfolders are skipped as not being files.
  fs::directory_iterator entries(source, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    // An entry whose status cannot be read is skipped like one that is not a file.
    std::error_code status_error;
    if (!entry.is_regular_file(status_error) || status_error) continue;
    fs::path target = destination / entry.path().filename();
    std::error_code exists_error;
    // A file already in the cache is kept, and a target whose existence cannot be determined is
    // treated the same way.
    if (fs::exists(target, exists_error) || exists_error) continue;
    // Exclusive creation covers a file that appears between the test above and the copy: the copy
    // then fails instead of overwriting it. A result that tests false means success, and only then
    // does the count rise.
    if (!platform::CopyToNewFile(entry.path(), target, platform::OutputMode::Exclusive, platform::FinalLink::Follow)) {
      ++copied;
    }
  }
  if (copied > 0) {
    LogInfo("[quenmark] Seeded " + std::to_string(copied) + " shader cache file(s) into " +
            vantor::path_to_utf8(destination));
  }
  return copied;
}

}  // namespace quenmark

// The application's own start-up steps around the frame: preparing the data
// folder, finding the game and update data, the launch marker, and the small
// decisions of the post-set-up hooks. Each step takes what it reads explicitly
// so that the application class only strings them together.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <toml++/toml.h>

#include "data/bootstrap.h"
#include "data/environment.h"
#include "data/paths.h"

namespace quenmark {

// How long a restarted process waits for its predecessor before it goes on;
// the data-folder lock then decides whether the start can proceed.
inline constexpr std::chrono::seconds kPredecessorWaitLimit{30};

// Waits, at most `limit`, for the process `pid` to end, unless it is 0 or this
// process. Returns a line for the log when the wait ran out, else empty.
// `ended`, when given, tells whether the process was running and ended during
// the wait.
std::string WaitForPredecessor(std::uint32_t pid, std::chrono::milliseconds limit = kPredecessorWaitLimit,
                               bool* ended = nullptr);

// The "data_root", "user_data_root" and "cache_root" texts that came from the
// command line (also empty ones); values from elsewhere are no overrides.
data::SessionOverrides CollectSessionOverrides();

// The "game_data_root" given on the command line or in the environment, made
// absolute against `working_dir` and lexically normal; nothing when it came
// from elsewhere or is empty.
std::optional<std::filesystem::path> RequestedGameDataRoot(const std::filesystem::path& working_dir);

// What the data-folder preparation leaves for the rest of start-up.
struct DataFolderStartup {
  std::optional<data::Lease> lease;  // also kept when only the write check failed
  std::optional<data::Paths> paths;  // the folders, once resolved (also when a later step failed)
  std::optional<data::Environment> environment;
  data::SessionOverrides session_overrides;
  std::optional<std::filesystem::path> requested_game_data_root;
  std::string error;             // the message for the failure report; empty on success
  std::string predecessor_note;  // for the log when the wait for the predecessor ran out
  bool predecessor_ended = false;  // the predecessor ran and ended while this start waited
};

// Prepares the data folder before anything else of the run: waits (bounded)
// for the process named by "restart_wait_pid", takes the environment snapshot,
// collects the command-line storage overrides, resolves the storage paths,
// runs the bootstrap (which locks the folder and migrates older layouts),
// records the requested game data root and proves the folders writable. The
// environment and overrides are filled only on success. Never throws.
DataFolderStartup PrepareDataFolder(const std::filesystem::path& executable_folder);

// The developer verifications to run after start-up. They end the process,
// so they act only when given on the command line: a value that reached the
// setting from the environment or quenmark.toml would end every start.
struct VerificationRequest {
  std::string incident_test;  // runs first and alone when not empty
  std::string sentry_test;
};
VerificationRequest VerificationFromCommandLine();

// The report of a failed data-folder preparation: logs `message` into a
// diagnostic log (the "log_file" setting, or a log under the temporary folder),
// then writes the whole text to standard error and shows it in an error box.
// Never throws. `log_file_text` receives the "log_file" setting's text. With the
// folders the start resolved, a log file named inside the data folder but outside its
// logs folder is refused, as every later opening of the log refuses it, so that the
// report never appends to the settings or a session's records.
// Returns the text shown.
std::string ReportDataBootstrapFailure(std::string_view message, std::string& log_file_text,
                                       const data::Paths* paths = nullptr);

// The folder under the temporary folder that holds the diagnostic logs of
// failed preparations.
std::filesystem::path BootstrapLogFolder();

// The directory test, or else the regular-file test, on the path with links
// followed; an inquiry error counts as false.
bool IsExistingFileOrDirectory(const std::filesystem::path& path);

// `text` as a path (UTF-8), absolute against `base` and in lexically normal form.
std::filesystem::path AbsoluteFromText(std::string_view text, const std::filesystem::path& base);

// Reads the configuration file for the application's own keys; throws
// std::runtime_error "Cannot reopen the active TOML: <path>" when it cannot be
// opened, and the parser's error for a syntax error.
toml::table ReadActiveConfig(const std::filesystem::path& config_file);

// The string value of `key`, or nothing when it is absent or not a string.
std::optional<std::string> ConfigText(const toml::table& config, std::string_view key);

// The game data root after the configuration file and the search have had
// their say (see the launch gate): `current` when it names something that
// exists, else an existing "custom_game_root" in canonical form, else the
// search next to the installation done by `find_game_root`. Sets
// `custom_game_root_set` when the file holds a non-empty "custom_game_root".
std::filesystem::path ChooseGameDataRoot(const std::filesystem::path& current, const toml::table& config,
                                         const std::function<std::filesystem::path()>& find_game_root,
                                         bool& custom_game_root_set);

// The update data root for `game_data_root`: the configuration file's
// "update_data_root", then the "update_data_root" setting, then the folders
// "title_update" and "update" in and beside the game folder. Nothing when none
// applies (the caller keeps its value). Throws std::filesystem::filesystem_error
// ("exists") when the configuration file cannot be inquired.
std::optional<std::filesystem::path> FindUpdateDataRoot(const std::filesystem::path& game_data_root,
                                                        const std::filesystem::path& config_file);

// Writes "launch.marker" in `data_root` anew (creating the folder); errors are
// ignored. Returns the marker's path; `existed` says whether one was there.
std::filesystem::path WriteLaunchMarker(const std::filesystem::path& data_root, bool& existed);

// Crash-reporting consent: 2 authorized when "crash_reporting" is on; 1 pending
// when its value came from neither the environment nor the command line and
// "crash_reporting_asked" is off; otherwise 0 local-only.
int CrashReportingConsent();

// "Back+Start" -> "Back + Start".
std::string ChordDisplayText(std::string_view chord);

// Fills a localized "shortcut-format" text: its first "%s" takes `key`, its
// second `chord`, "%%" is a percent sign; any other conversion is copied as it
// stands (the format comes from a translation file and is never handed to
// printf). The result is cut to 511 bytes.
std::string FormatShortcutHint(std::string_view format, std::string_view key, std::string_view chord);

// Copies the regular files of `source` into `cache_root`/shaders/shareable
// without replacing any file there; returns how many were copied. Nothing
// happens when `source` is not a folder or `cache_root` is empty.
std::size_t SeedShaderFiles(const std::filesystem::path& source, const std::filesystem::path& cache_root);

}  // namespace quenmark

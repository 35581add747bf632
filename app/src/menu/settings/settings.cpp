/*
 * Loads the configuration file into the model at start and writes candidate records back to it.
 * Initialize must run first, since it sets the path that Load and Save work on; it then loads,
 * takes the snapshot of values in force and sets up the controls. Load and Save are tied together
 * by load_failed: a file that exists but could not be loaded is never replaced by a save. Save
 * leaves config alone, so its callers here copy the record, change the copy, save it and take it
 * over on success. The setters at the end store what the application supplies for the panel to
 * use.
 */
#include "menu/settings/settings.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <toml++/toml.h>
#include <vantor/cvar.h>
#include <vantor/logging.h>

#include "config/config_file.h"
#include "config/toml_error.h"
#include "controls/apply.h"
#include "controls/devices.h"
#include "menu/texts.h"
#include "menu/ui/menu_ui.h"
#include "platform/files.h"
#include "platform/bounded_read.h"
#include "platform/file_write.h"

namespace quenmark::menu {
namespace {

namespace fs = std::filesystem;

// The file's bytes; throws with the stream's failure when it cannot be read.
std::string ReadBytes(const fs::path& path) {
  std::string bytes;
  // The read is capped at kMaxSettingsFileBytes. Every status other than Read ends in an
  // exception, so callers never go on with partial bytes.
  const platform::BoundedReadStatus status =
      platform::ReadBoundedFile(path, platform::kMaxSettingsFileBytes, bytes, platform::FinalLink::Follow);
  if (status == platform::BoundedReadStatus::NotReadable || status == platform::BoundedReadStatus::OpenFailed) {
    throw std::runtime_error("Cannot open " + path.string());
  }
  if (status != platform::BoundedReadStatus::Read) throw std::runtime_error("Cannot read " + path.string());
  return bytes;
}

// The file's bytes as a TOML table; throws with the parser's message.
toml::table ParseBytes(const std::string& bytes, const fs::path& path) {
  try {
    // The path is passed as the source name of the parsed text. The parser's exception is turned
    // into a runtime_error here, which lets callers handle read and parse failures alike.
    return toml::parse(bytes, path.string());
  } catch (const toml::parse_error& error) {
    throw std::runtime_error(config::DescribeTomlError(path.string(), error));
  }
}

toml::table ParseFile(const fs::path& path) { return ParseBytes(ReadBytes(path), path); }

void Fail(const std::error_code& error) { throw std::runtime_error(error.message()); }

spdlog::logger* CoreLog() { return vantor::GetLoggerRaw(vantor::RegisterLogCategory("core")); }

}  // namespace

void Settings::Initialize(fs::path root_folder, bool native, fs::path path) {
  edited_keys.clear();
  filled_defaults = false;
  native_renderer = native;
  root = std::move(root_folder);
  config_path = path.empty() ? root / "quenmark.toml" : std::move(path);
  Load();
  // Taken right after loading, as the baseline that rows compare with to mark a setting as
  // changed.
  active = config;

  // A non-empty input_backend flag wins over the value in the file; the file's value is the
  // fallback.
  std::string backend = vantor::cvar::GetFlagByName("input_backend");
  if (backend.empty()) backend = config.input_backend;
  controls::SetInputBackend(backend);

  if (native_renderer) {
    controls::DeviceMonitor::Get().Refresh(controls::InputBackend(), true);
    // Version 0 marks controls that have not been upgraded yet. After a failed load the upgrade is
    // skipped, because Save would refuse to write it anyway.
    if (config.controls.version == 0 && !load_failed) {
      GameConfig candidate = config;
      candidate.controls = controls::Upgrade(candidate.controls);
      // A failed save keeps version 0; the upgrade is tried again at the next start.
      if (Save(candidate)) {
        config = std::move(candidate);
        filled_defaults = true;
      }
    }
    controls::Apply(config.controls);
  } else {
    // The saved controls are not put in force under the runtime's renderer.
    controls::Apply(controls::Config{});
  }
  active_menu = menu;
}

void Settings::Load() {
  std::error_code error;
  // A missing file gives false without an error, while an error means that its presence could not
  // be determined.
  const bool exists = fs::exists(config_path, error);
  if (error) {
    // The file cannot be told apart from a missing one: treat it as unreadable
    // so that no save replaces what may still be there.
    load_failed = true;
    return;
  }
  bool ok = false;
  try {
    ok = LoadGameConfig(config_path, config, nullptr, &load_refusal);
  } catch (const fs::filesystem_error&) {
    ok = false;
  }
  // A missing file is not a failed load: exists is false, so load_failed is false even though ok
  // is false, and a later save may create the file. A file that is present but rejected sets the
  // flag and blocks saving.
  load_failed = exists && !ok;
  if (load_failed && !load_refusal.empty()) {
    if (spdlog::logger* log = CoreLog()) {
      log->error("[quenmark] Settings not loaded from {}: {}; the file is kept unchanged", config_path.string(),
                 load_refusal);
    }
  }
  if (native_renderer && config.controls.version != 0) controls::Apply(config.controls);
  // Runs after a rejected file too, with whatever language config holds at that point.
  SetLanguageCode(config.launcher_language);

  // Menu options are read from the raw bytes, separately from the record. A missing file passes on
  // empty bytes, an unreadable one keeps the present menu, and so does a reader that returns no
  // options.
  std::string bytes;
  if (exists) {
    try {
      bytes = ReadBytes(config_path);
    } catch (const std::runtime_error&) {
      return;
    }
  }
  std::string refused;
  if (std::optional<MenuOptions> options = ReadMenuOptions(bytes, &refused)) menu = std::move(*options);
  if (!refused.empty()) {
    if (spdlog::logger* log = CoreLog()) log->warn("[quenmark] {}: {}", config_path.string(), refused);
  }
}

// Appends to the file name instead of adding a path component: quenmark.toml becomes
// quenmark.toml.settings.tmp. The work file thus sits in the same folder as its target, which the
// final replace relies on.
fs::path Settings::WorkFile() const {
  fs::path work = config_path;
  work += ".settings.tmp";
  return work;
}

// Builds the complete new file beside the old one in three steps: copy the present bytes, let
// SaveGameConfig write the record into the copy, then add the menu options. The configuration file
// itself is untouched until the replace, so a failure in any earlier step leaves it as it was.
bool Settings::Save(const GameConfig& candidate) {
  const fs::path work = WorkFile();
  try {
    if (load_failed) {
      throw std::runtime_error("Refusing to replace a configuration that could not be loaded" +
                               (load_refusal.empty() ? std::string() : ": " + load_refusal));
    }
    std::error_code error;
    const bool exists = fs::exists(config_path, error);
    if (error) Fail(error);
    if (exists) {
      // The bytes that parsed are the bytes copied. A work file left from before (or a
      // link or a FIFO in its place) is removed, never followed.
      const std::string bytes = ReadBytes(config_path);
      // The table is discarded; the call is made for its exception. A file that was edited into
      // invalid TOML since the start stops the save here instead of being overwritten.
      ParseBytes(bytes, config_path);
      platform::OutputFile copy(work, platform::OutputMode::Recreate);
      if (!copy) Fail(copy.error());
      copy.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Finish returns an error code that is true on failure. No flush to the device is asked for,
      // since this copy is rewritten below.
      if (const std::error_code written = copy.Finish(platform::Flush::No)) Fail(written);
    }
    if (!SaveGameConfig(work, candidate)) throw std::runtime_error("Configuration write failed");
    // Read back after SaveGameConfig, so the table holds the record just written and the three
    // menu keys are added to it without losing the others.
    toml::table table = ParseFile(work);
    table.insert_or_assign("bind_game_menu", menu.bind_game_menu);
    table.insert_or_assign("game_menu_chord", menu.game_menu_chord);
    table.insert_or_assign("show_shader_indicator", menu.show_shader_indicator);
    {
      // Written anew rather than truncated in place, so nothing that took the work file's
      // name meanwhile is written through.
      platform::OutputFile output(work, platform::OutputMode::Recreate);
      output << table << '\n';
      // The data is flushed to the device before the replace, so that a power loss does not leave
      // the configuration's name on contents that were never stored.
      if (output.Finish(platform::Flush::ToDevice)) throw std::runtime_error("Menu options write failed");
    }
    if (platform::ReplaceFile(work, config_path)) throw std::runtime_error("Configuration replace failed");
    return true;
  } catch (const std::exception& failure) {
    if (spdlog::logger* log = CoreLog()) log->error("[quenmark] Settings save failed: {}", failure.what());
    // The overload with an error code keeps the cleanup from throwing out of the handler; there
    // may be no work file to remove.
    std::error_code ignored;
    fs::remove(work, ignored);
    if (ui) ui->ShowDialog(TextForKey("save-failed"), SaveFailedMessage(), {{TextForKey("cancel"), {}}});
    return false;
  }
}

std::string Settings::SaveFailedMessage() const {
  return load_failed && !load_refusal.empty() ? load_refusal : std::string(TextForKey("save-failed"));
}

// Redraws just when the panel is the view on screen, judged by its remembered generation. Focus
// goes to the pending row when a folder is waiting and to the active one when the wait was
// cleared.
void Settings::SetDataLocation(std::optional<fs::path> folder) {
  pending_data_folder = std::move(folder);
  if (ui && panel_view == ui->generation) Redraw(pending_data_folder ? "data-pending" : "data-active");
}

bool Settings::SaveCrashReportingAnswer(bool answer) {
  GameConfig candidate = config;
  candidate.crash_reporting = answer;
  candidate.crash_reporting_asked = true;
  // A pending live change holds a whole record of its own, so the answer is turned down before
  // anything is written while one is waiting. The caller gets false in that case as well as after
  // a failed save.
  if (pending || !Save(candidate)) return false;
  config = std::move(candidate);
  // The answer goes into the snapshot as well, so it does not count as a difference from the
  // values in force.
  active.crash_reporting = answer;
  active.crash_reporting_asked = true;
  return true;
}

void Settings::SetStorage(data::Paths paths, std::optional<fs::path> pending_folder,
                          std::function<void(data::Mode)> data_mode) {
  storage = std::move(paths);
  pending_data_folder = std::move(pending_folder);
  on_data_mode = std::move(data_mode);
}

void Settings::SetLiveCallbacks(std::function<uint64_t(const std::string&, const GameConfig&)> submit,
                                std::function<LiveResult()> poll) {
  live_submit = std::move(submit);
  live_poll = std::move(poll);
}

void Settings::SetActions(std::function<void()> create_shortcut, std::function<void()> check_updates,
                          std::function<void()> check_game_files) {
  on_create_shortcut = std::move(create_shortcut);
  on_check_updates = std::move(check_updates);
  on_check_game_files = std::move(check_game_files);
}

void Settings::SetWindowMode(std::function<std::optional<bool>()> fullscreen) {
  window_fullscreen = std::move(fullscreen);
}

}  // namespace quenmark::menu

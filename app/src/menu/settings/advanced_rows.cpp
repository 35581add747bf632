// The rows of the Advanced tab: general settings, indicators, performance,
// crash reporting, the diagnostics actions under the incident supervisor and
// the data-folder section.
#include <algorithm>
#include <system_error>
#include <vector>

#include "diagnostics/channel.h"
#include "diagnostics/export.h"
#include "diagnostics/retention.h"
#include "menu/settings/open_folder.h"
#include "menu/settings/settings.h"
#include "menu/ui/menu_ui.h"

namespace quenmark::menu {
namespace {

// With an empty action the row only informs: a click on it just shows its help, as there are no
// choices to list.
PanelRow ActionRow(std::string key, std::string label, std::string help, std::function<void()> action) {
  PanelRow row;
  row.key = std::move(key);
  row.label = std::move(label);
  row.help = std::move(help);
  row.on_activate = std::move(action);
  return row;
}

// Position 0 is off and 1 is on, which the callers rely on when they test the chosen position
// against zero. The changed mark compares the current value with the starting one. The choice
// callback is left for the caller to set.
PanelRow OffOnRow(std::string key, const char* label_key, const char* help_key, bool current, bool start) {
  PanelRow row;
  row.key = std::move(key);
  row.label = TextForKey(label_key);
  row.help = TextForKey(help_key);
  row.choices = {TextForKey("off"), TextForKey("on")};
  row.index = current ? 1 : 0;
  row.value = row.choices[static_cast<size_t>(row.index)];
  row.changed = current != start;
  return row;
}

// Without a user interface the message is dropped.
void Notice(Ui* ui, std::string message) {
  if (ui) ui->ShowNotice(std::move(message), {}, {}, {});
}

// Exports the newest earlier session and the newest that did not end normally
// beside the incidents folder; an export already there is kept. Opens the
// export folder when nothing failed.
void ExportSessions(Ui* ui) {
  const std::filesystem::path newest = incidents::FindRecoveredSession(false, false);
  if (newest.empty()) return Notice(ui, TextForKey("diagnostics-none"));
  std::vector<std::filesystem::path> sessions = {newest};
  const std::filesystem::path failed = incidents::FindRecoveredSession(true, false);
  // Both searches may find the same session, which is then exported once.
  if (!failed.empty() && failed != newest) sessions.push_back(failed);
  const std::filesystem::path exports = incidents::IncidentsDirectory().parent_path() / "incident-exports";
  for (const std::filesystem::path& session : sessions) {
    std::filesystem::path target = exports / session.filename();
    // Appended rather than set as the extension, so a session name that contains a dot stays
    // whole: "a.b" becomes "a.b.zip".
    target += ".zip";
    std::error_code error;
    // A missing target is not an error here; the error code is set only when its state could not
    // be determined.
    const bool exists = std::filesystem::exists(target, error);
    std::string reason;
    if (error) {
      // A target that cannot be inspected is never written over.
      reason = error.message();
    } else if (exists) {
      continue;
    } else if (incidents::ExportSession(session, target, reason)) {
      continue;
    }
    // The first failure ends the run, so a second session is not tried and the folder is not
    // opened.
    return Notice(ui, std::string(TextForKey("diagnostics-export-failed")) + " " + reason);
  }
  // Also reached when every export was already there, so the user still gets to see them.
  OpenFolder(exports);
}

std::string WithFolder(const char* help_key, const std::filesystem::path& folder) {
  return std::string(TextForKey(help_key)) + "\n\n" + Settings::PathText(folder);
}

}  // namespace

// Appends the rows in display order. Their callbacks hold this object's address, so the object
// must outlive the rows.
void Settings::AdvancedRows(std::vector<PanelRow>& rows) {
  PanelRow startup = OffOnRow("show_startup_menu", "startup-menu", "startup-menu-help", config.show_startup_menu,
                              active.show_startup_menu);
  startup.on_choice = [this](int32_t i) {
    // The inner function holds the position by reference, so it must have run before this callback
    // returns; the same goes for crash reporting below.
    Edit("show_startup_menu", [&](GameConfig& candidate) { candidate.show_startup_menu = i != 0; });
  };
  rows.push_back(std::move(startup));
  // This row and the next two exist only if their callback has been set; each row takes its own
  // copy.
  if (on_check_updates) rows.push_back(ActionRow("updates", TextFor(204), TextForKey("update-hint"), on_check_updates));
  if (on_create_shortcut) {
    rows.push_back(ActionRow("shortcut", TextForKey("shortcut"), TextForKey("shortcut"), on_create_shortcut));
  }
  if (on_check_game_files) {
    rows.push_back(ActionRow("game_files", TextForKey("game-files"), TextForKey("game-files-help"), on_check_game_files));
  }

  ToggleRow(rows, "show_fps_overlay", 24, 166, &GameConfig::show_fps_overlay, false);
  PanelRow shader = OffOnRow("show_shader_indicator", "shader-option", "shader-option", menu.show_shader_indicator,
                             active_menu.show_shader_indicator);
  shader.on_choice = [this](int32_t i) {
    // This option lives in the menu options and not in the game configuration. The change is made
    // to a copy, which is then handed over as a whole.
    MenuOptions options = menu;
    options.show_shader_indicator = i != 0;
    SetMenuOption("show_shader_indicator", std::move(options));
  };
  rows.push_back(std::move(shader));

  std::vector<std::string> latencies = {TextFor(148)};
  // Vulkan offers only the first entry. Elsewhere positions 0 to 2 stand for latencies 1 to 3, so
  // a stored 9 is clamped to 3 and shown at position 2, and choosing that position writes 3.
  if (config.native_backend != "vulkan") latencies.insert(latencies.end(), {"2", "3"});
  // Clamped before the step to a position: a hand-edited value may be anywhere
  // in the integer range.
  ChoiceRow(rows, "max_frame_latency", 147, 149, std::move(latencies), std::clamp(config.max_frame_latency, 1, 3) - 1,
            config.max_frame_latency != active.max_frame_latency, true,
            [](GameConfig& candidate, int32_t i) { candidate.max_frame_latency = i + 1; });
  ToggleRow(rows, "triple_buffering", 150, 151, &GameConfig::triple_buffering, true);

  PanelRow crash = OffOnRow("crash_reporting", "crash-reporting", "crash-reporting-help", config.crash_reporting,
                            active.crash_reporting);
  crash.restart = true;
  crash.on_choice = [this](int32_t i) {
    Edit("crash_reporting", [&](GameConfig& candidate) {
      candidate.crash_reporting = i != 0;
      // Set by either answer, on or off, in the same edit as the choice itself.
      candidate.crash_reporting_asked = true;
    });
  };
  rows.push_back(std::move(crash));

  // Without a session directory none of the three diagnostics rows is shown.
  if (!incidents::SessionDirectory().empty()) {
    // The folder is looked up when the row is activated, not when the list is built.
    rows.push_back(ActionRow("diagnostics-open", TextForKey("diagnostics-open"), TextForKey("diagnostics-help"),
                             [] { OpenFolder(incidents::IncidentsDirectory()); }));
    rows.push_back(ActionRow("diagnostics-snapshot", TextForKey("diagnostics-snapshot"),
                             TextForKey("diagnostics-snapshot-help"), [this] {
                               incidents::RequestSnapshot();
                               // Shown right after the request, so it confirms only that a
                               // snapshot was asked for, not that one was made.
                               Notice(ui, TextForKey("diagnostics-requested"));
                             }));
    rows.push_back(ActionRow("diagnostics-export", TextForKey("diagnostics-export"),
                             TextForKey("diagnostics-export-help"), [this] { ExportSessions(ui); }));
  }

  // Everything below needs the storage paths, so a row that does not depend on them belongs above
  // this return.
  if (!storage) return;
  const data::Paths& paths = *storage;
  // Only this first row names the section. The rows after it leave it empty, and the panel keeps
  // them under the same heading.
  PanelRow where = ActionRow("data-active", TextForKey("storage-active"), WithFolder("storage-help", paths.data_root), {});
  where.value = PathText(paths.data_root);
  where.section = TextForKey("storage-section");
  rows.push_back(std::move(where));
  // The path is copied into the callback, which therefore does not depend on the storage object
  // later.
  rows.push_back(ActionRow("data-open", TextForKey("storage-open"), PathText(paths.data_root),
                           [folder = paths.data_root] { OpenFolder(folder); }));
  // The guest folder gets its own row only when its location comes from something other than the
  // default.
  if (paths.user_data_root_source != data::RootSource::Default) {
    PanelRow guest = ActionRow("data-guest", TextForKey("storage-guest"),
                               WithFolder("storage-guest-help", paths.user_data_root),
                               [folder = paths.user_data_root] { OpenFolder(folder); });
    guest.value = PathText(paths.user_data_root);
    rows.push_back(std::move(guest));
  }
  DataModeRow(rows, "data-choose", "storage-choose", data::Mode::Custom, paths.session_override);
  DataModeRow(rows, "data-portable", "storage-portable", data::Mode::Portable, paths.session_override);
  DataModeRow(rows, "data-default", "storage-default", data::Mode::Default, paths.session_override);
  if (pending_data_folder) {
    PanelRow next = ActionRow("data-pending", TextForKey("storage-pending"),
                              WithFolder("storage-pending-help", *pending_data_folder), {});
    next.value = PathText(*pending_data_folder);
    // Both marks are set without any comparison, because the row exists only while another folder
    // is pending.
    next.changed = next.restart = true;
    rows.push_back(std::move(next));
  }
}

}  // namespace quenmark::menu

// Opening the settings panel, its redraws, and every change made on it.
#include <algorithm>
#include <utility>

#include "menu/settings/settings.h"
#include "menu/ui/menu_ui.h"

#include <vantor/logging.h>

namespace quenmark::menu {
namespace {

// Indexed by tab number; the clamp to 0..4 in Open must match the number of entries.
constexpr TextId kTabLabels[] = {124, 156, 4, 5, 157};

struct Companions {
  const char* key;
  std::vector<const char*> also;
};
// Runtime settings derived from the same value, committed with the edited key.
const Companions kCommittedTogether[] = {
    {"vsync", {"d3d12_host_vsync"}},
    {"user_language", {"translation_mod"}},
    {"native_backend", {"graphics_device"}},
    {"resolution_scale", {"draw_resolution_scale_x", "draw_resolution_scale_y", "internal_resolution_scale"}},
};

// The tab the panel now shows, for whoever follows a session in its log.
void LogTabShown(int tab) {
  if (spdlog::logger* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
    log->info("[quenmark] Settings shown on tab {}", tab);
  }
}

}  // namespace

void Settings::Open(Ui& layer, int tab_index, bool over_game, std::function<void()> choose_game_folder,
                    std::function<void(const std::string&)> apply, std::function<void()> close) {
  layer.CloseDialog();
  // While a live change is pending the file already holds the candidate but config still holds the
  // previous value, which PollLive needs to write back on a refusal. Loading now would lose it.
  if (!pending) Load();
  ui = &layer;
  tab = std::clamp(tab_index, 0, 4);
  in_game = over_game;
  on_choose_game_folder = std::move(choose_game_folder);
  on_apply = std::move(apply);
  on_close = std::move(close);
  Redraw({});
  LogTabShown(tab);
}

void Settings::Redraw(const std::string& focus_key) {
  if (!ui) return;
  std::vector<std::string> tabs;
  for (TextId label : kTabLabels) tabs.emplace_back(TextFor(label));
  ui->OpenPanel(
      TextForKey("settings"), tabs, tab, Rows(tab),
      [this](int32_t new_tab) {
        tab = new_tab;
        Redraw({});
        LogTabShown(tab);
      },
      [this] {
        panel_view = 0;
        ui->ClosePanels();
        // A key capture armed by a row ends with the panel.
        ui->CaptureKey({});
        if (on_close) on_close();
      },
      focus_key);
  // Marks the view as the panel's own. When the layer's generation no longer equals it,
  // RedrawShown, CommitEdit and PollLive do not draw over what is shown.
  panel_view = ui->generation;
}

void Settings::RedrawShown() {
  if (ui && panel_view == ui->generation) Redraw(ui->panel().FocusedKey());
}

void Settings::Edit(const std::string& key, const std::function<void(GameConfig&)>& change) {
  if (pending) return;
  // The change is made and saved on a copy, so a failed save leaves config as it was.
  GameConfig candidate = config;
  change(candidate);
  if (!Save(candidate)) return;
  if (in_game && live_submit) {
    // Revision 0 leaves nothing to wait for and the edit is committed at once. Otherwise config
    // stays old, and further edits are ignored, until PollLive sees this revision or a later one.
    if (const uint64_t revision = live_submit(key, candidate); revision != 0) {
      pending = std::move(candidate);
      pending_key = key;
      pending_revision = revision;
      Redraw(key);
      return;
    }
  }
  CommitEdit(key, std::move(candidate), {});
}

void Settings::CommitEdit(const std::string& key, GameConfig candidate, const std::string& focus_key) {
  before_commit = std::exchange(config, std::move(candidate));
  edited_keys.insert(key);
  for (const Companions& row : kCommittedTogether) {
    // ApplyBeforeGame replays only edited_keys, so derived keys must be listed too: editing
    // "vsync" also records "d3d12_host_vsync".
    if (key == row.key) edited_keys.insert(row.also.begin(), row.also.end());
  }
  SetLanguageCode(config.launcher_language);
  if (on_apply) on_apply(key);
  // PollLive passes the row focused now, since the player may have moved while waiting; Edit
  // passes none and the edited row gets the focus.
  if (ui && panel_view == ui->generation) Redraw(focus_key.empty() ? key : focus_key);
}

void Settings::SetMenuOption(const std::string& key, MenuOptions options) {
  if (pending) return;
  // Save receives only config, so the new options must be in the member beforehand; the old ones
  // return if it fails.
  MenuOptions previous = std::move(menu);
  menu = std::move(options);
  if (!Save(config)) {
    menu = std::move(previous);
    return;
  }
  edited_keys.insert(key);
  if (on_apply) on_apply(key);
  Redraw(key);
}

}  // namespace quenmark::menu

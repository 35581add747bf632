// The model behind the settings panel: the configuration as saved in
// quenmark.toml (the settings record plus the three menu options), the
// configuration the program started with, the keys committed since start, the
// live change waiting for the renderer and the callbacks through which the
// application lets the panel act. Everything runs on the UI thread. A change is
// written to the file first; the model follows only a successful save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/game_config.h"
#include "data/paths.h"
#include "menu/panel.h"
#include "menu/settings/menu_options.h"
#include "menu/texts.h"

namespace quenmark::menu {

class Ui;

class Settings {
 public:
  using MenuOptions = quenmark::menu::MenuOptions;
  struct LiveResult {
    uint64_t revision = 0;
    bool applied = false;
  };

  // Binds the model to the configuration file (`config_path`, or "quenmark.toml"
  // in `root` when empty), loads it, hands the input backend to the controls
  // and, with the native renderer, upgrades and publishes the saved controls.
  void Initialize(std::filesystem::path root, bool native_renderer, std::filesystem::path config_path);
  // The message of the "could not save" dialog.
  std::string SaveFailedMessage() const;
  // Re-reads `config`, `load_failed` and `menu` from the file.
  void Load();
  // Writes `candidate` and `menu` into the file through a work file moved over
  // it; true on success. Changes no member. A failure is logged, removes the
  // work file and, once the panel was shown, is told in a dialog.
  bool Save(const GameConfig& candidate);
  void SetDataLocation(std::optional<std::filesystem::path> folder);
  bool SaveCrashReportingAnswer(bool answer);
  void SetStorage(data::Paths paths, std::optional<std::filesystem::path> pending_folder,
                  std::function<void(data::Mode)> data_mode);
  void SetLiveCallbacks(std::function<uint64_t(const std::string&, const GameConfig&)> submit,
                        std::function<LiveResult()> poll);
  void SetActions(std::function<void()> create_shortcut, std::function<void()> check_updates,
                  std::function<void()> check_game_files);
  // Whether the window is in full screen now (no answer without a window):
  // what the Fullscreen row shows.
  void SetWindowMode(std::function<std::optional<bool>()> fullscreen);

  // The work file a save writes before it replaces the configuration file.
  std::filesystem::path WorkFile() const;

  // The panel: opened on a tab (clamped to 0..4), rebuilt whole on every redraw.
  void Open(Ui& layer, int tab_index, bool over_game, std::function<void()> choose_game_folder,
            std::function<void(const std::string&)> apply, std::function<void()> close);
  void Redraw(const std::string& focus_key);
  // Redraws the panel on its focused row, only while it is the one on screen.
  void RedrawShown();
  // A change of one key of the record: saved first, then handed to the renderer
  // live (over the running title) or committed at once.
  void Edit(const std::string& key, const std::function<void(GameConfig&)>& change);
  void CommitEdit(const std::string& key, GameConfig candidate, const std::string& focus_key);
  void SetMenuOption(const std::string& key, MenuOptions options);
  // Takes up the renderer's answer to a pending live change; once per frame.
  void PollLive();
  // Pushes the settings edited in this run, as the file holds them, into the
  // runtime's settings registry and hands the controls to the input layer.
  bool ApplyBeforeGame();
  // Puts every value of the saved file into the runtime's settings registry as the
  // start's read of the file did (a value given on the command line or in the
  // environment keeps its place), after Initialize filled in keys the file lacked.
  // A value refused then is refused again without a word: the start has said it.
  // False when the file cannot be read or parsed.
  bool ReapplySavedFile() const;
  // Opens the controls screen on the saved controls; its changes come back
  // through SaveControls, and closing it redraws the panel on its row.
  void Controls();
  bool SaveControls(const controls::Config& edited);

  // The rows of a tab: 0 Game, 1 Display, 2 Quality, 3 Controls, any other Advanced.
  std::vector<PanelRow> Rows(int tab_index);
  void ChoiceRow(std::vector<PanelRow>& rows, const std::string& key, TextId label, TextId help,
                 std::vector<std::string> choices, int32_t index, bool changed, bool restart,
                 std::function<void(GameConfig&, int32_t)> apply);
  // `shown` stands for the saved value where the row shows the state in
  // force instead (the window's mode).
  void ToggleRow(std::vector<PanelRow>& rows, const std::string& key, TextId label, TextId help,
                 bool GameConfig::*member, bool restart, std::optional<bool> shown = std::nullopt);
  void DataModeRow(std::vector<PanelRow>& rows, const std::string& key, const std::string& label_key, data::Mode mode,
                   bool overridden);
  static std::string OnOffText(bool on);
  static std::string PathText(const std::filesystem::path& path);

  // The rows of each tab, before the finishing pass.
  void GameRows(std::vector<PanelRow>& rows);
  void DisplayRows(std::vector<PanelRow>& rows);
  void QualityRows(std::vector<PanelRow>& rows);
  void ControlsRows(std::vector<PanelRow>& rows);
  // The menu-key dialog with its message, waiting for a key; the key taken
  // (or refused, which keeps the dialog waiting).
  void CaptureMenuKey(const std::string& message);
  void TakeMenuKey(std::string name);
  void AdvancedRows(std::vector<PanelRow>& rows);

  std::filesystem::path root;
  std::filesystem::path config_path;
  std::optional<data::Paths> storage;
  std::optional<std::filesystem::path> pending_data_folder;
  std::function<void(data::Mode)> on_data_mode;
  GameConfig config;
  GameConfig active;
  // `config` as it was before the last committed edit: the application acts
  // on what that edit changed.
  GameConfig before_commit;
  std::set<std::string> edited_keys;
  MenuOptions menu;
  MenuOptions active_menu;
  std::function<void()> on_create_shortcut;
  std::function<void()> on_check_updates;
  std::function<void()> on_check_game_files;
  Ui* ui = nullptr;
  int tab = 0;
  bool in_game = false;
  bool load_failed = false;
  // Initialize saved the whole record: the keys the file lacked now hold the
  // record's defaults, which the flags read at start did not see.
  bool filled_defaults = false;
  // Why the file could not be loaded, when its loader said (a refused
  // controls value); shown in every refused save.
  std::string load_refusal;
  bool native_renderer = true;
  std::function<void()> on_choose_game_folder;
  std::function<void()> on_close;
  std::function<void(const std::string&)> on_apply;
  std::function<uint64_t(const std::string&, const GameConfig&)> live_submit;
  std::function<LiveResult()> live_poll;
  std::function<std::optional<bool>()> window_fullscreen;
  std::optional<GameConfig> pending;
  std::string pending_key;
  uint64_t pending_revision = 0;
  uint64_t panel_view = 0;
};

}  // namespace quenmark::menu

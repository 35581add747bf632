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

#include "config/game_config.h"
#include "data/paths.h"
#include "menu/settings/menu_options.h"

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

  // The work file a save writes before it replaces the configuration file.
  std::filesystem::path WorkFile() const;

  std::filesystem::path root;
  std::filesystem::path config_path;
  std::optional<data::Paths> storage;
  std::optional<std::filesystem::path> pending_data_folder;
  std::function<void(data::Mode)> on_data_mode;
  GameConfig config;
  GameConfig active;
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
  bool native_renderer = true;
  std::function<void()> on_choose_game_folder;
  std::function<void()> on_close;
  std::function<void(const std::string&)> on_apply;
  std::function<uint64_t(const std::string&, const GameConfig&)> live_submit;
  std::function<LiveResult()> live_poll;
  std::optional<GameConfig> pending;
  std::string pending_key;
  uint64_t pending_revision = 0;
  uint64_t panel_view = 0;

  // Redraws the open panel with the focus on a row; the panel's builder sets it.
  std::function<void(const std::string& focus_key)> redraw;
};

}  // namespace quenmark::menu

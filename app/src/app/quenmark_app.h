// The application: the one object the runner creates, starts, runs and
// deletes. It changes the frame's start-up only through the frame's hooks and
// owns what the port adds around the runtime for the whole session.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vantor/image_info.h>
#include <vantor/ui/ui_event.h>
#include <vantor/ui/window.h>
#include <vantor/ui/windowed_app_context.h>

#include "app/release_checker.h"
#include "data/bootstrap.h"
#include "data/environment.h"
#include "data/paths.h"
#include "frame/vantor_app.h"
#include "game_files/checker.h"
#include "game_files/probe.h"
#include "gpu/ui/immediate_drawer.h"
#include "gpu/ui/screen.h"
#include "menu/dlc/dlc.h"
#include "menu/game_choice.h"
#include "menu/settings/settings.h"
#include "menu/setup_screen.h"
#include "menu/ui/menu_ui.h"

namespace quenmark {

// F11, and Enter with Alt, toggle the "fullscreen" setting; the setting's
// change applies the window mode.
class FullscreenShortcuts final : public vantor::ui::WindowInputListener {
 public:
  void OnKeyDown(vantor::ui::KeyEvent& e) override;
};

class QuenmarkApp final : public vantor::VantorApp {
 public:
  explicit QuenmarkApp(vantor::ui::WindowedAppContext& app_context);
  ~QuenmarkApp() override;

  // Orderly exit, once; with the native renderer it runs deferred on the UI
  // thread.
  void RequestExit();
  void FinishExit();
  // Closes the setup screen when one is open; safe when none was opened.
  void CloseSetupScreen();
  // Flips "show_fps_overlay".
  void ToggleFpsOverlay();
  // Applies "ultrawide_target_aspect" to the title's projection; with the
  // native renderer only says that the setting is not used.
  void ApplyUltrawide();
  // Reads the runtime's frame counters for the debug overlay.
  static vantor::ui::FrameStats ReadFrameStats();

  bool exit_requested() const { return exit_requested_.load(); }
  bool game_menu_enabled() const { return game_menu_enabled_; }
  const vantor::RuntimeConfig* configured_runtime() const { return runtime_config_; }

 protected:
  void OnConfigureRuntime(vantor::RuntimeConfig& config) override;
  void OnPostSetup() override;
  void OnPreTeardown() override;
  void OnConfigurePaths(vantor::PathConfig& paths) override;
  std::optional<vantor::PathConfig> OnPathsReady(const vantor::PathConfig& paths,
                                                 std::function<void(vantor::PathConfig)> resume) override;
  void OnPostInitLogging() override;
  void OnPostLoadXex() override;
  void OnPreLaunchModule() override;
  void OnModuleExited(vantor::system::XThread* main_thread) override;
  bool OnCloseRequested() override;
  bool SetupEnvironment() override;
  void OnClosing(vantor::ui::UIEvent& e) override;

  // Reports a failed data-folder start-up (error box, standard error and a
  // diagnostic log) and answers false.
  bool FailDataBootstrap(std::string_view message, const data::Paths* paths = nullptr);
  // Sets the paths' update data root for their game data root.
  void ConfigureUpdateDataRoot(vantor::PathConfig& paths);
  // Begins "first-game-present" and installs the callback that removes the
  // launch marker once the first game frame was presented.
  void ArmFirstPresentation();
  // The developer verification named on the command line, which ends the
  // process; returns when none was named.
  void RunRequestedVerification();
  // Records a downloadable-content package refused for its devkit module.
  void RecordDlcRefusal(const std::string& module_name);
  // The start-up DLC pass: installs from the DLC source folder, moves refused
  // packages aside and repairs the DLC folder, before the title starts.
  void AutoInstallDlc();
  // The folder "dlc_source_path" names, where the DLC page stages packages;
  // empty when the setting is. Throws for a text that names no usable path.
  std::filesystem::path DlcSourceFolder() const;

 private:
  std::optional<data::Lease> lease_;
  std::optional<data::Environment> environment_;
  data::SessionOverrides session_overrides_;
  std::optional<std::filesystem::path> pending_data_root_;
  std::string log_file_text_;
  std::optional<std::filesystem::path> requested_game_data_root_;
  FullscreenShortcuts fullscreen_shortcuts_;
  // The change callback of "fullscreen", and the mark it leaves for the menu
  // service to show the window's new mode on an open settings panel.
  std::uint64_t window_mode_callback_ = 0;
  std::atomic<bool> window_mode_changed_{false};
  // The native renderer's overlay drawer the menu layer draws with; it
  // outlives the layer, which releases its textures through it.
  std::unique_ptr<gpu::ui::ImmediateDrawer> native_ui_drawer_;
  std::atomic<bool> ui_draw_queued_{false};
  menu::Ui menu_;
  bool game_menu_enabled_ = false;
  bool crash_question_pending_ = false;
  std::atomic<bool> exit_requested_{false};
  vantor::RuntimeConfig* runtime_config_ = nullptr;
  bool game_data_root_given_ = false;
  bool custom_game_root_set_ = false;
  bool launch_marker_existed_ = false;
  std::filesystem::path launch_marker_;
  std::string predecessor_note_;
  bool predecessor_ended_ = false;
  std::uint64_t setup_operation_ = 0;
  std::function<void(vantor::PathConfig)> resume_;
  // The refused-DLC notice's text, prepared by the start-up DLC pass.
  std::string refused_dlc_message_;

  // Chooses the interface language and starts the menu layer: on the native
  // renderer's overlay (drawn after each delivered frame) or on the frame's
  // drawer and presenter.
  void SetupUi();
  // Runs one menu frame on the UI thread at the window's client size.
  void DrawMenuFrame();
  // The menus' canvas: the size the native renderer last presented while it
  // presents (the mouse reports positions in that real window), otherwise the
  // window's client size.
  std::pair<int32_t, int32_t> MenuCanvasSize(const vantor::ui::Window& window) const;
  // Copies the shader cache files shipped beside the executable into the
  // runtime's shader storage, never replacing one already there.
  void SeedShaderStorage();

  // The release check: created at start-up when "check_for_updates" is on,
  // or by the player's request; polled once per menu frame.
  std::unique_ptr<launcher_updates::Checker> release_checker_;
  std::atomic<bool> release_check_running_{false};
  bool update_notice_shown_ = false;
  bool report_release_check_ = false;
  void CreateReleaseChecker();
  void CheckUpdates();
  void ServiceReleaseCheck();

  // The setup flow: the screen before the title, held start-up and game choice.
  bool OpenSetupScreen(menu::SetupReason reason, const vantor::PathConfig& paths,
                       std::function<void(vantor::PathConfig)> resume);
  bool OpenNativeScreen();
  void StartFromSetup();
  void QuitFromSetup();
  void LogGameData(const std::filesystem::path& path);
  void ChooseGameFolder();
  void PollGameChoice();
  void OpenSettings();
  void OpenDlc();
  // The game-menu bar over the running title and what its actions open.
  void ToggleGameMenu();
  void OpenGameMenu();
  void CloseGameMenu();
  void ConfirmExit();
  void OnSettingsClosed();
  // Shows the setup screen's state anew while it waits for the player.
  void RefreshSetupScreen();
  // Hands the game-menu key and pad chord of the settings to the menu layer.
  void UpdateMenuShortcut();
  // What the application itself does after the panel committed `key`.
  void ApplyAppSetting(const std::string& key);
  // Submits the live field of `key` over the latest pending record; 0 when
  // the key is not live.
  std::uint64_t SubmitLiveSetting(const std::string& key, const GameConfig& config);
  // Draws the menu layer once at the window's size (0 by 0 outside the
  // window's sized states), so that what closed leaves the screen at once.
  void DrawMenuOnce();
  bool ShowDlcNotice();
  menu::Dlc dlc_page_;
  menu::SetupState CurrentSetupState() const;
  // Runs the member after the current menu event, on the UI thread.
  void Post(void (QuenmarkApp::*member)());
  // The menu layer's per-frame service.
  void ServiceMenu();
  // The start-up notices after the title's first frame.
  void ShowNextNotice();
  void AskCrashReporting();
  void AnswerCrashReporting(bool send);
  // Choices that take effect at the next start: the data folder for it, the
  // restart offer and the restart into the setup screen.
  void RequestDataLocation(data::Mode mode);
  void ShowStorageError();
  void OfferSettingsRestart();
  void RestartForSettings();
  // The desktop shortcut and what a new copy of the program must repeat.
  void CreateDesktopShortcut();
  std::vector<std::string> SessionArguments() const;

  game_files::ProbeResult game_record_;
  vantor::PathConfig pending_paths_;
  menu::SetupReason setup_reason_ = menu::SetupReason::kNone;
  std::unique_ptr<gpu::ui::Screen> setup_engine_;
  menu::Settings settings_;
  menu::GameChoice game_choice_;
  std::uint64_t choice_stamp_ = 0;
  bool choice_wait_shown_ = false;
  std::optional<std::filesystem::path> session_game_root_;
  bool in_game_ = false;

  // The game-files check and the notices after the title's first frame.
  void StartGameFilesCheck(const std::filesystem::path& location, bool show_result);
  void PollGameFiles();
  void ShowGameFilesResult(const game_files::Report& report);
  bool ShowGameFilesNotice();
  void CheckGameFilesNow();
  void ServiceShaderIndicator();
  game_files::Checker files_checker_;
  std::uint64_t files_seen_run_ = 0;
  bool files_show_result_ = false;
  bool files_notice_pending_ = false;
  bool question_open_ = false;
  bool chain_finished_ = false;
  std::string hint_text_;
  bool hint_scheduled_ = false;
  bool hint_pending_ = false;
  std::int64_t hint_due_ = 0;
};

}  // namespace quenmark

// The game-menu bar over the running title (settings, DLC, exit, close), the
// settings panel's side in the application (live graphics edits, the keys the
// application applies itself) and the DLC page.
#include <optional>
#include <string>

#include <vantor/cvar.h>
#include <vantor/logging.h>

#include "app/quenmark_app.h"
#include "app/settings_bridge.h"
#include "app/version.h"
#include "controls/devices.h"
#include "controls/shared_flags.h"
#include "gpu/host/native_switch.h"
#include "gpu/settings/live_settings.h"
#include "intro_skip/intro_skip.h"
#include "menu/texts.h"
#include "reporting/reporting.h"

namespace quenmark {
namespace {

spdlog::logger* CoreLog() { return vantor::GetLoggerRaw(vantor::RegisterLogCategory("core")); }

const char* OnOff(bool on) { return on ? "true" : "false"; }

}  // namespace

void QuenmarkApp::ToggleGameMenu() {
  // While a question is open the shortcut does nothing, so the menu neither opens nor closes
  // underneath it.
  if (question_open_) return;
  if (menu_.game_menu_open) {
    CloseGameMenu();
  } else {
    OpenGameMenu();
  }
}

void QuenmarkApp::OpenGameMenu() {
  // Needs both the native renderer and a running title; otherwise the call has no effect and input
  // ownership stays as it was.
  if (!gpu::host::NativeRendererActive() || !in_game_) return;
  menu_.OpenGameMenu([this] { OpenSettings(); }, [this] { OpenDlc(); }, [this] { ConfirmExit(); },
                     [this] { CloseGameMenu(); });
  // Copies the menu's real state instead of assuming true: if the menu did not open, the guest
  // keeps its input.
  MenuOwnsInput.exchange(menu_.game_menu_open.load());
  if (auto* log = CoreLog()) log->info("[quenmark] Game menu opened; guest input neutral");
}

void QuenmarkApp::CloseGameMenu() {
  menu_.CloseGameMenu();
  MenuOwnsInput.exchange(false);
  // The draw callback set in SetupUi queues frames only while some menu part wants them. With the
  // menu closed that may be none, so this one draw takes its last image off the screen.
  DrawMenuOnce();
  if (auto* log = CoreLog()) log->info("[quenmark] Game menu closed; guest input resumes after release");
}

void QuenmarkApp::ConfirmExit() {
  menu_.ShowDialog(std::string(menu::TextForKey("exit-game")) + "?", menu::TextForKey("exit-confirm"),
                   {{menu::TextForKey("exit-game"), [this] { RequestExit(); }}, {menu::TextForKey("cancel"), {}}});
}

void QuenmarkApp::DrawMenuOnce() {
  vantor::ui::Window* window = this->window();
  if (!window) return;
  const uint32_t mode = window->mode();
  // Outside modes 1 to 4, the range SetupUi also requires for input focus, the menus are drawn
  // with a 0 by 0 canvas.
  const bool sized = mode >= 1 && mode <= 4;
  const auto [width, height] = MenuCanvasSize(*window);
  vantor::ui::AppUIDrawContext draw_context(sized ? width : 0, sized ? height : 0);
  menu_.Draw(draw_context);
}

void QuenmarkApp::RefreshSetupScreen() {
  // resume_ is set while the setup screen still holds the start-up; without it there is no screen
  // to refresh.
  if (!resume_) return;
  menu::SetupState state = CurrentSetupState();
  menu_.UpdateSetupScreen(state);
}

void QuenmarkApp::OpenSettings() {
  if (lease_) {
    settings_.SetStorage(lease_->paths, pending_data_root_, [this](data::Mode mode) {
      context().CallInUIThreadDeferred([this, mode] { RequestDataLocation(mode); });
    });
  }
  // No window gives nullopt, which keeps "unknown" apart from "windowed".
  settings_.SetWindowMode([this]() -> std::optional<bool> {
    const vantor::ui::Window* shown = window();
    if (!shown) return std::nullopt;
    return shown->IsFullscreen();
  });
  if (gpu::host::NativeRendererActive()) {
    // The first callback returns the revision of the submitted edit, or 0 when the key is not a
    // live one; the second reports the renderer's current revision and whether it was applied.
    settings_.SetLiveCallbacks(
        [this](const std::string& key, const GameConfig& config) { return SubmitLiveSetting(key, config); }, [] {
          const gpu::LiveSettingsStatus status = gpu::SettingsStatus();
          return menu::Settings::LiveResult{status.revision, status.applied};
        });
  }
  settings_.Open(
      menu_, 0, !resume_, [this] { Post(&QuenmarkApp::ChooseGameFolder); },
      [this](const std::string& key) { ApplyAppSetting(key); }, [this] { OnSettingsClosed(); });
}

void QuenmarkApp::OnSettingsClosed() {
  // A held start-up comes first. Otherwise a game menu still marked open is opened again, which
  // also sets MenuOwnsInput anew.
  if (resume_) {
    RefreshSetupScreen();
  } else if (menu_.game_menu_open) {
    OpenGameMenu();
  }
}

std::uint64_t QuenmarkApp::SubmitLiveSetting(const std::string& key, const GameConfig& config) {
  // A whole settings record is submitted, not a single field. Starting from the pending one
  // changes the field of `key` and keeps the rest.
  gpu::LiveSettings settings = gpu::PendingSettings();
  if (!SetLiveField(key, config, settings)) return 0;
  return gpu::SubmitSettings(std::move(settings));
}

// Runs the side effects of a changed settings row, reading the new value from settings_.config. A
// key without a branch here is ignored.
void QuenmarkApp::ApplyAppSetting(const std::string& key) {
  const GameConfig& config = settings_.config;
  if (key == "fullscreen") {
    vantor::cvar::SetFlagByName("fullscreen", OnOff(config.fullscreen));
  } else if (key == "show_fps_overlay") {
    vantor::cvar::SetFlagByName("show_fps_overlay", OnOff(config.show_fps_overlay));
    // Read before the overlay changes: a step from on to off needs one more draw to clear the last
    // image, while off to off needs none.
    const bool was_on = menu_.fps_overlay.load();
    menu_.SetFrameRateOverlay(config.show_fps_overlay);
    if (was_on && !menu_.fps_overlay) DrawMenuOnce();
  } else if (key == "crash_reporting") {
    vantor::cvar::SetFlagByName("crash_reporting", OnOff(config.crash_reporting));
    // The row answers the start-up question: PLAY does not ask it again.
    vantor::cvar::SetFlagByName("crash_reporting_asked", "true");
    // With this cleared, the step after the first presented frame goes on to the notices instead
    // of asking about crash reporting.
    crash_question_pending_ = false;
    // A consent withdrawn in this process can be given again only by a new one.
    if (!reporting::SetConsent(config.crash_reporting) && config.crash_reporting) OfferSettingsRestart();
  } else if (key == "skip_intro_videos") {
    intro_skip::SetOverride(config.skip_intro_videos);
  } else if (key == "native_backend" || key == "graphics_device") {
    // A step onto the choice already saved (a card row that offers only
    // "Automatic") leaves nothing for a restart to apply.
    const GameConfig& before = settings_.before_commit;
    if (before.native_backend != config.native_backend || before.graphics_device != config.graphics_device) {
      Post(&QuenmarkApp::OfferSettingsRestart);
    }
  } else if (key == "bind_game_menu" || key == "game_menu_chord") {
    // Before the title runs there is nothing to update: OnPostSetup registers the shortcut itself
    // right after setting in_game_.
    if (in_game_) UpdateMenuShortcut();
  }
}

void QuenmarkApp::UpdateMenuShortcut() {
  menu_.EnableGameMenu(settings_.menu.bind_game_menu, settings_.menu.game_menu_chord, [this] { ToggleGameMenu(); });
}

void QuenmarkApp::OpenDlc() {
  std::filesystem::path staging;
  try {
    // If this throws, `staging` stays empty and the DLC page opens all the same.
    staging = DlcSourceFolder();
  } catch (const std::exception& failure) {
    if (auto* log = CoreLog()) log->warn("[quenmark] DLC source folder unusable: {}", failure.what());
  }
  const std::filesystem::path content_root = lease_ ? lease_->paths.user_data_root : std::filesystem::path();
  // Work handed over by the page is deferred to the UI thread. The last callback refreshes the
  // setup screen, and does nothing once the start-up is no longer held.
  dlc_page_.Open(
      menu_, std::move(staging), content_root,
      [this](std::function<void()> work) { context().CallInUIThreadDeferred(std::move(work)); },
      [this] { RefreshSetupScreen(); });
}

// Shows the refusal text left by AutoInstallDlc, if there is one. True means a dialog is now open
// and its button will carry on with the next notice; false means nothing was shown.
bool QuenmarkApp::ShowDlcNotice() {
  if (!in_game_ || refused_dlc_message_.empty()) return false;
  MenuOwnsInput.exchange(true);
  // Emptied before the dialog opens, so when the button calls ShowNextNotice the same refusal
  // cannot appear a second time.
  const std::string message = std::exchange(refused_dlc_message_, {});
  menu_.ShowDialog(menu::TextForKey("dlc-refused"), message, {{menu::TextForKey("dlc-refused-ok"), [this] {
                                                                 // The guest gets its input back unless the game menu
                                                                 // is open, in which case the menu keeps it.
                                                                 MenuOwnsInput.exchange(menu_.game_menu_open.load());
                                                                 ShowNextNotice();
                                                               }}});
  if (auto* log = CoreLog()) log->info("[quenmark] Refused DLC notice shown; guest input neutral");
  return true;
}

}  // namespace quenmark

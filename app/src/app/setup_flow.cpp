// The application's side of the setup screen: the launch gate, the screen's
// own presentation engine while no title runs, its five actions, the game
// choice, the menu service and the notices after the title's first frame.
#include <chrono>
#include <system_error>
#include <utility>

#include <vantor/cvar.h>
#include <vantor/filesystem.h>
#include <vantor/logging.h>
#include <vantor/string_util.h>

#include "app/desktop_shortcut.h"
#include "app/quenmark_app.h"
#include "app/session_arguments.h"
#include "app/settings_flags.h"
#include "app/startup_steps.h"
#include "app/version.h"
#include "controls/shared_flags.h"
#include "diagnostics/channel.h"
#include "diagnostics/report_context.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/settings/graphics_settings.h"
#include "gpu/settings/live_settings.h"
#include "gpu/ui/layer.h"
#include "logging/log_text.h"
#include "menu/game_logo/game_logo.h"
#include "menu/pick_path.h"
#include "menu/texts.h"
#include "platform/window.h"
#include "reporting/reporting.h"

namespace quenmark {
namespace {

spdlog::logger* CoreLog() { return vantor::GetLoggerRaw(vantor::RegisterLogCategory("core")); }

void RemoveMarker(const std::filesystem::path& marker) {
  if (marker.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(marker, ignored);
}

}  // namespace

// Returning paths lets the start-up go on at once. Returning nothing holds it, and StartFromSetup
// later calls the stored resume function with the paths that are then pending.
std::optional<vantor::PathConfig> QuenmarkApp::OnPathsReady(const vantor::PathConfig& paths,
                                                            std::function<void(vantor::PathConfig)> resume) {
  SetupUi();
  if (!gpu::host::NativeRendererActive()) return paths;
  // Must run before the facts are filled in: it also reports whether a marker from an earlier
  // start was still there, which becomes last_start_failed below. A game location given explicitly
  // writes no marker.
  if (!game_data_root_given_ && lease_ && !lease_->paths.data_root.empty()) {
    launch_marker_ = WriteLaunchMarker(lease_->paths.data_root, launch_marker_existed_);
  }
  menu::SetupFacts facts;
  facts.explicit_game = game_data_root_given_;
  facts.chosen_before = custom_game_root_set_;
  facts.has_game = !paths.game_data_root.empty();
  facts.status = game_record_.status;
  facts.last_start_failed = launch_marker_existed_;
  facts.requested = FLAGS_setup_storage_() || menu::ShiftHeld();
  facts.startup_menu = FLAGS_show_startup_menu_storage_();
  const menu::SetupReason reason = menu::ChooseSetupReason(facts);
  // If the screen cannot open, resume has been given away, but it is no longer needed because the
  // paths are returned directly.
  if (reason != menu::SetupReason::kNone && OpenSetupScreen(reason, paths, std::move(resume))) return std::nullopt;
  ArmFirstPresentation();
  return paths;
}

// Reads the pending paths and the reason, so it fits only after OpenSetupScreen has stored them;
// that method fills its own state for this reason.
menu::SetupState QuenmarkApp::CurrentSetupState() const {
  menu::SetupState state;
  state.reason = setup_reason_;
  state.game = game_record_;
  state.version = ReadVersion();
  state.game_path = pending_paths_.game_data_root;
  return state;
}

// Queues the member call on the UI thread instead of running it inside the button's callback, so
// an action can close the screen or dialog that triggered it. The lambda holds a plain this
// pointer, so the application must outlive the queue.
void QuenmarkApp::Post(void (QuenmarkApp::*member)()) {
  context().CallInUIThreadDeferred([this, member] { (this->*member)(); });
}

// Opens the engine first and the menu on top of it. False means that nothing is left waiting and
// the caller should go on with the start.
bool QuenmarkApp::OpenSetupScreen(menu::SetupReason reason, const vantor::PathConfig& paths,
                                  std::function<void(vantor::PathConfig)> resume) {
  auto* log = CoreLog();
  if (log) log->info("[quenmark] Setup screen: {}", menu::SetupReasonName(reason));
  if (!OpenNativeScreen()) return false;
  menu::SetupState state;
  state.reason = reason;
  state.game = game_record_;
  state.version = ReadVersion();
  state.game_path = paths.game_data_root;
  menu::SetupScreen::Actions actions;
  actions.play = [this] { Post(&QuenmarkApp::StartFromSetup); };
  actions.choose = [this] { Post(&QuenmarkApp::ChooseGameFolder); };
  actions.settings = [this] { Post(&QuenmarkApp::OpenSettings); };
  actions.dlc = [this] { Post(&QuenmarkApp::OpenDlc); };
  actions.quit = [this] { Post(&QuenmarkApp::QuitFromSetup); };
  menu_.setup_screen().SetLogoLoader(&menu::game_logo::Load);
  // On failure the engine opened above is closed again, and none of the members below have been
  // set.
  if (!menu_.OpenSetupScreen(state, std::move(actions))) {
    if (log) log->warn("[quenmark] Setup screen unavailable; the game boots as configured");
    CloseSetupScreen();
    return false;
  }
  pending_paths_ = paths;
  setup_reason_ = reason;
  // From here a non-empty resume_ also marks that the start-up is waiting on this screen; the
  // other methods test it for that.
  resume_ = std::move(resume);
  // CloseSetupScreen ends this operation by its id.
  setup_operation_ = incidents::BeginOperation("setup-screen", std::string(menu::SetupReasonName(reason)));
  if (log) log->info("[quenmark] Setup presentation ready");
  // The start-up now waits for the player, maybe for long: the log shows why.
  vantor::FlushLogging();
  return true;
}

// Tries the configured API first and then, unless that was Vulkan under Wine, the other one. The
// engine object is created once and reused by later calls.
bool QuenmarkApp::OpenNativeScreen() {
  const gpu::LiveSettings settings = gpu::AppliedSettings();
  gpu::RenderMode mode;
  mode.device = settings.graphics_device;
  mode.api = settings.backend == "vulkan" ? 1 : 0;
  auto* log = CoreLog();
  vantor::ui::Window* window = this->window();
  const platform::WindowHandle handle = window ? platform::HandleOfSdlWindow(window->sdl_window()) : 0;
  if (handle == 0) {
    if (log) log->warn("[quenmark] Setup screen: the {} engine did not start: {}", settings.backend, "");
    return false;
  }
  if (!setup_engine_) setup_engine_ = std::make_unique<gpu::ui::Screen>(gpu::ui::Layer::Instance());
  std::string error;
  // Only the last engine tried makes its failure the session's fatal record:
  // a first candidate that the other engine replaces leaves its event only.
  const bool other_follows = !(mode.api == 1 && gpu::host::WineVersion() != nullptr);
  if (setup_engine_->Open(handle, mode, error, other_follows)) return true;
  if (log) log->warn("[quenmark] Setup screen: the {} engine did not start: {}", settings.backend, error);
  // With Vulkan configured under Wine there is no second attempt. In every other case the second
  // attempt follows, including the switch to Vulkan under Wine.
  if (!other_follows) return false;
  mode.api = mode.api == 1 ? 0 : 1;
  // The device was configured for the first API, so the second attempt starts without a named
  // device.
  mode.device.clear();
  error.clear();
  if (setup_engine_->Open(handle, mode, error)) return true;
  if (log) log->warn("[quenmark] Setup screen: the other engine did not start either: {}", error);
  return false;
}

// A second queued click finds resume_ empty and does nothing. An outstanding game choice also
// blocks the start, since its result could still replace the pending path.
void QuenmarkApp::StartFromSetup() {
  if (!resume_ || game_choice_.Outstanding() || game_record_.status != game_files::Status::kReady) return;
  // Applied while the screen is still open, so a failure leaves the player there to try again.
  if (!settings_.ApplyBeforeGame()) {
    menu_.ShowDialog(menu::TextForKey("settings"), menu::TextForKey("save-failed"),
                     {{menu::TextForKey("cancel"), {}}});
    return;
  }
  std::function<void(vantor::PathConfig)> resume = std::move(resume_);
  // A moved-from std::function has an unspecified value, so it is cleared explicitly; the tests of
  // resume_ depend on it.
  resume_ = nullptr;
  CloseSetupScreen();
  // The renderer still holds the settings it described at start; the
  // screen's own changes reach the game only through a new description.
  gpu::DescribeSettings();
  // Probes and logs again only when the player picked a location other than the one the runtime
  // started with.
  if (pending_paths_.game_data_root != paths().game_data_root) LogGameData(pending_paths_.game_data_root);
  ArmFirstPresentation();
  // Comes last, once the setup engine is closed and the settings are described anew, because this
  // call continues the held start-up.
  resume(pending_paths_);
}

// Drops the stored resume function without calling it, so the title never boots. Removing the
// marker keeps a deliberate quit from counting as a failed start next time.
void QuenmarkApp::QuitFromSetup() {
  if (!resume_) return;
  resume_ = nullptr;
  CloseSetupScreen();
  RemoveMarker(launch_marker_);
  RequestExit();
}

void QuenmarkApp::CloseSetupScreen() {
  if (setup_operation_ != 0) {
    // Swapping the id for 0 records the end only once, even if the screen is closed again.
    const std::uint64_t id = std::exchange(setup_operation_, 0);
    incidents::RecordEvent("setup-screen", "end", "", id);
  }
  menu_.CloseSetupScreen();
  if (setup_engine_ && setup_engine_->IsOpen()) {
    // The last menu image leaves the screen before the engine goes.
    if (menu_.context()) DrawMenuFrame();
    setup_engine_->Close();
  }
}

void QuenmarkApp::LogGameData(const std::filesystem::path& path) {
  game_record_ = game_files::Probe(path);
  report_context::SetGameData(game_record_.is_image, game_record_.title_id, game_record_.digest);
  if (auto* log = CoreLog()) {
    constexpr const char* kFormat = "[quenmark] Game data: {} ({}); Title ID {:08X}, default.xex {}: {}";
    const std::string where = EscapeControls(vantor::path_to_utf8(path));
    const char* kind = game_record_.is_image ? "disc image" : "folder";
    const std::string_view status = game_files::StatusName(game_record_.status);
    if (game_record_.status == game_files::Status::kReady) {
      log->info(kFormat, where, kind, game_record_.title_id, game_record_.digest, status);
    } else {
      log->warn(kFormat, where, kind, game_record_.title_id, game_record_.digest, status);
    }
  }
  // Only a game that probed as ready goes on to the file check; any other status ends with the
  // warning above.
  if (game_record_.status == game_files::Status::kReady) StartGameFilesCheck(path, false);
}

// ---------------------------------------------------------------------------
// Game choice.

void QuenmarkApp::ChooseGameFolder() {
  // Allowed from the setup screen, where resume_ is set, or from the open game menu, with one
  // choice at a time.
  if (!resume_ && !menu_.game_menu_open) return;
  if (game_choice_.Outstanding()) return;
  const menu::PickResult picked = menu::PickPath(false);
  if (!picked.error.empty()) {
    menu_.ShowDialog(menu::TextForKey("picker-failed"), picked.error, {{menu::TextForKey("cancel"), {}}});
    return;
  }
  // The same condition is tested again because the screen or menu may have gone while the picker
  // was open.
  if (picked.path.empty() || (!resume_ && !menu_.game_menu_open)) return;
  if (!game_choice_.Start(vantor::to_path(picked.path))) return;
  // PollGameChoice compares this stamp with the menu's current generation to tell whether the
  // result still belongs to what the player sees.
  choice_stamp_ = menu_.generation;
  choice_wait_shown_ = false;
}

// Meant to be called repeatedly: without an outstanding choice it returns at once, and without a
// result it shows the wait dialog at most once per choice.
void QuenmarkApp::PollGameChoice() {
  if (!game_choice_.Outstanding()) return;
  std::optional<menu::GameChoice::Result> result = game_choice_.Take();
  if (!result) {
    if (!choice_wait_shown_ && game_choice_.IsWaiting() && menu_.generation == choice_stamp_) {
      choice_wait_shown_ = true;
      menu_.ShowDialog(menu::TextForKey("checking"), menu::TextForKey("wait"), {});
    }
    return;
  }
  // The result has already been taken, so returning here discards it and saves nothing.
  if (menu_.generation != choice_stamp_) {
    choice_wait_shown_ = false;
    return;
  }
  menu_.CloseDialog();
  choice_wait_shown_ = false;
  // A null title means the game is accepted. Unreadable and unrecognized games change only the
  // title and keep the general hint as the message.
  const char* title = nullptr;
  const char* message = "game-hint";
  switch (result->probe.status) {
    case game_files::Status::kReady:
      break;
    case game_files::Status::kOtherVersion:
      title = "unsupported";
      message = "unsupported-detail";
      break;
    case game_files::Status::kIncomplete:
      title = "incomplete";
      message = "incomplete-detail";
      break;
    case game_files::Status::kUnreadable:
      title = "unreadable";
      break;
    default:
      title = "unrecognized";
      break;
  }
  if (title) {
    menu_.ShowDialog(menu::TextForKey(title), menu::TextForKey(message),
                     {{menu::TextForKey("choose-another"), [this] { Post(&QuenmarkApp::ChooseGameFolder); }},
                      {menu::TextForKey("cancel"), {}}});
    return;
  }
  std::string error;
  // Saved before any member changes, so a failed write leaves the session with its former game.
  if (!menu::SaveGameRoot(config_path(), result->path, error)) {
    menu_.ShowDialog(menu::TextForKey("save-failed"), error, {{menu::TextForKey("cancel"), {}}});
    return;
  }
  // SessionArguments passes this on to a restarted copy and to the desktop shortcut.
  session_game_root_ = result->path;
  if (!resume_) {
    // Chosen in game: the panel shows the saved file again, and the new
    // location comes with a restart.
    settings_.Load();
    OpenSettings();
    menu_.ShowDialog(menu::TextForKey("restart"), menu::TextForKey("changed"),
                     {{menu::TextForKey("restart"), [this] { Post(&QuenmarkApp::RestartForSettings); }},
                      {menu::TextForKey("cancel"), {}}});
    return;
  }
  // The members are updated before CurrentSetupState reads them for the refreshed screen.
  // StartFromSetup later resumes with this path and checks this record's status.
  pending_paths_.game_data_root = result->path;
  ConfigureUpdateDataRoot(pending_paths_);
  game_record_ = result->probe;
  report_context::SetGameData(game_record_.is_image, game_record_.title_id, game_record_.digest);
  custom_game_root_set_ = true;
  setup_reason_ = menu::SetupReason::kRequested;
  StartGameFilesCheck(result->path, false);
  menu_.ClosePanels();
  menu::SetupState state = CurrentSetupState();
  menu_.UpdateSetupScreen(state);
  if (auto* log = CoreLog()) log->info("[quenmark] Game selected: {}", vantor::path_to_utf8(result->path));
}

// ---------------------------------------------------------------------------
// Desktop shortcut and session arguments.

std::vector<std::string> QuenmarkApp::SessionArguments() const {
  // Without a lease, the process's current directory is the base for a relative log file path.
  const std::filesystem::path working = lease_ ? lease_->paths.working_dir : std::filesystem::current_path();
  return SessionArgumentsFor(session_game_root_, working);
}

void QuenmarkApp::CreateDesktopShortcut() {
  bool saved = false;
  // Without a lease nothing is attempted, and the notice reports the failure text.
  if (lease_) {
    const std::filesystem::path target =
        lease_->paths.install_dir / vantor::filesystem::GetExecutablePath().filename();
    saved = menu::CreateShortcut(menu::DesktopShortcutPath(), target, lease_->paths, SessionArguments());
  }
  menu_.ShowNotice(menu::TextForKey(saved ? "shortcut-done" : "save-failed"), "", {}, "");
}

}  // namespace quenmark

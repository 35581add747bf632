#include "app/quenmark_app.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <vantor/cvar.h>
#include <vantor/filesystem.h>
#include <vantor/flags.h>
#include <vantor/logging.h>
#include <vantor/perf.h>
#include <vantor/string_util.h>
#include <vantor/ui/binds.h>

#include "app/settings_flags.h"
#include "app/startup_steps.h"
#include "app/version.h"
#include "config/config_file.h"
#include "controls/devices.h"
#include "controls/shared_flags.h"
#include "diagnostics/channel.h"
#include "diagnostics/retention.h"
#include "dlc/auto_install.h"
#include "dlc/content_tree.h"
#include "dlc/refusals.h"
#include "game_files/probe.h"
#include "frame/runner.h"
#include "gpu/host/adapters.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/presentation/frame_meter.h"
#include "gpu/ui/layer.h"
#include "input_replay/input_replay.h"
#include "menu/settings/open_folder.h"
#include "menu/texts.h"
#include "mods/translation_mod/translation.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "crash_report/guest_crash.h"
#include "diagnostics/report_context.h"
#include "reporting/reporting.h"
#include "ultrawide/ultrawide.h"

// The image record of the title's executable (generated code).
extern const vantor::PPCImageInfo ppc_image_info;

namespace quenmark {
namespace {

constexpr uint16_t kVirtualKeyReturn = 0x0D;
constexpr uint16_t kVirtualKeyF11 = 0x7A;
// The fullscreen shortcuts are asked first; the menu layer's listener comes
// right after them.
constexpr uint64_t kShortcutsOrder = UINT64_MAX;
constexpr uint64_t kMenuOrder = UINT64_MAX - 1;
// The runtime window's open state.
constexpr uint32_t kWindowOpen = 2;
// The settings a session's incident metadata records as they are at start.
constexpr const char* kStartMetadataSettings[] = {"renderer",     "native_backend", "graphics_device",
                                                  "resolution_scale", "msaa_samples", "frame_rate",
                                                  "translation_mod",  "skip_intro_videos", "log_level"};

// A setting's text as a number; 0 when it is not one.
std::int32_t FlagInteger(const char* name) {
  const std::string text = vantor::cvar::GetFlagByName(name);
  std::int32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

double FlagReal(const char* name) {
  const std::string text = vantor::cvar::GetFlagByName(name);
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

void FullscreenShortcuts::OnKeyDown(vantor::ui::KeyEvent& e) {
  const uint16_t key = e.key_code();
  if (key != kVirtualKeyF11 && !(key == kVirtualKeyReturn && e.alt)) return;
  e.handled = true;
  if (e.prev_state) return;  // auto-repeat of a held key
  if (!e.window) return;
  vantor::cvar::SetFlagByName("fullscreen", e.window->IsFullscreen() ? "false" : "true");
}

QuenmarkApp::QuenmarkApp(vantor::ui::WindowedAppContext& app_context)
    : vantor::VantorApp(app_context, "quenmark", ppc_image_info, ""),
      game_choice_([](const std::filesystem::path& location) { return game_files::Probe(location); }) {}

QuenmarkApp::~QuenmarkApp() = default;

// ---------------------------------------------------------------------------
// Start-up hooks.

bool QuenmarkApp::SetupEnvironment() {
  incidents::RecordEvent("data-and-configuration", "begin", "", 0);
  try {
    DataFolderStartup prepared = PrepareDataFolder(vantor::filesystem::GetExecutableFolder());
    // A lease whose write check failed stays held: the folder stays locked
    // until this object goes.
    if (prepared.lease) lease_ = std::move(prepared.lease);
    if (prepared.requested_game_data_root) requested_game_data_root_ = std::move(prepared.requested_game_data_root);
    // A game location given at start is the session's until one is chosen.
    session_game_root_ = requested_game_data_root_;
    predecessor_note_ = std::move(prepared.predecessor_note);
    predecessor_ended_ = prepared.predecessor_ended;
    if (!prepared.error.empty()) return FailDataBootstrap(prepared.error, prepared.paths ? &*prepared.paths : nullptr);
    environment_ = std::move(prepared.environment);
    session_overrides_ = std::move(prepared.session_overrides);
    if (!vantor::VantorApp::SetupEnvironment()) {
      reporting::Shutdown();
      return false;
    }
  } catch (const std::exception& failure) {
    return FailDataBootstrap(failure.what());
  }
  RunRequestedVerification();
  return true;
}

void QuenmarkApp::RunRequestedVerification() {
  const VerificationRequest request = VerificationFromCommandLine();
  if (!request.incident_test.empty()) {
    reporting::RunVerificationFixture(request.incident_test);
    reporting::Shutdown();
    platform::ExitProcess(2);
  }
  if (request.sentry_test.empty()) return;
  const bool ok = reporting::Verify(request.sentry_test);
  reporting::Shutdown();
  if (ok) incidents::RecordRequestedExit("sentry-verification");
  vantor::FlushLogging();
  platform::ExitProcess(ok ? 0 : 2);
}

void QuenmarkApp::RecordDlcRefusal(const std::string& module_name) {
  // Called with the log sink's lock held: it must not log.
  const std::string state =
      lease_ ? dlc::RecordRefusal(dlc::DlcFolderOf(lease_->paths.user_data_root),
                                  dlc::RefusalsPath(lease_->paths.data_root), module_name)
             : "no-package";
  incidents::RecordEvent("dlc-refusal", state, module_name, 0);
}

bool QuenmarkApp::FailDataBootstrap(std::string_view message, const data::Paths* paths) {
  ReportDataBootstrapFailure(message, log_file_text_, paths);
  return false;
}

void QuenmarkApp::OnConfigurePaths(vantor::PathConfig& paths) {
  game_data_root_given_ = !paths.game_data_root.empty();
  if (!lease_) throw std::runtime_error("The data folder was not prepared before the paths were configured");
  const data::Paths& storage = lease_->paths;
  paths.user_data_root = storage.user_data_root;
  paths.cache_root = storage.cache_root;
  paths.config_file = storage.config_file;
  paths.log_folder = storage.logs_dir;
  paths.data_folder = storage.data_root;
  const std::string& text = FLAGS_game_data_root_storage_();
  if (!text.empty()) paths.game_data_root = AbsoluteFromText(text, storage.working_dir);
  const toml::table config = ReadActiveConfig(storage.config_file);
  paths.game_data_root = ChooseGameDataRoot(
      paths.game_data_root, config, [&storage] { return game_files::FindGameRoot(storage.install_dir); },
      custom_game_root_set_);
  ConfigureUpdateDataRoot(paths);
}

void QuenmarkApp::ConfigureUpdateDataRoot(vantor::PathConfig& paths) {
  if (paths.game_data_root.empty() || !lease_) return;
  if (std::optional<std::filesystem::path> root = FindUpdateDataRoot(paths.game_data_root, lease_->paths.config_file)) {
    paths.update_data_root = std::move(*root);
  }
}

void QuenmarkApp::OnPostInitLogging() {
  incidents::RecordEvent("data-and-configuration", "end", "", 0);
  incidents::RecordMetadata("renderer_requested", vantor::cvar::GetFlagByName("renderer"));
  incidents::RecordMetadata("native_backend_requested", vantor::cvar::GetFlagByName("native_backend"));
  const auto mode = static_cast<reporting::ConsentMode>(CrashReportingConsent());
  crash_question_pending_ = mode == reporting::ConsentMode::kPending;
  reporting::Initialize(vantor::filesystem::GetExecutableFolder(), lease_ ? lease_->paths.cache_root : std::filesystem::path(),
                        ReadVersion(), mode);
  report_context::SetRenderer(vantor::cvar::GetFlagByName("renderer"), vantor::cvar::GetFlagByName("native_backend"),
                              FlagInteger("frame_rate"), FlagReal("internal_resolution_scale"),
                              FlagInteger("msaa_samples"));
  report_context::SetRuntime(gpu::host::WineVersion());
  report_context::SetDlc({});
  report_context::SetDevkitModuleHandler([this](const std::string& name) { RecordDlcRefusal(name); });
  incidents::RecordEvent("runtime-and-xex", "begin", "", 0);
  for (const char* name : kStartMetadataSettings) incidents::RecordMetadata(name, vantor::cvar::GetFlagByName(name));
  // Only told here; the setup screen shows the session and acknowledges it.
  const std::filesystem::path previous = incidents::FindRecoveredSession(true, true);
  if (auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
    log->info("[quenmark] {}", WindowTitle());
    if (!predecessor_note_.empty()) log->warn("[quenmark] {}", predecessor_note_);
    if (predecessor_ended_) {
      log->info("[quenmark] Started after process {} ended", FLAGS_restart_wait_pid_storage_());
    }
    if (!previous.empty()) {
      log->warn("[quenmark] Previous session did not end normally: {}", incidents::DescribeSession(previous));
    }
    if (lease_) {
      log->info("[quenmark] Data root: {}", vantor::path_to_utf8(lease_->paths.data_root));
      log->info("[quenmark] Active config: {}", vantor::path_to_utf8(lease_->paths.config_file));
      for (const std::string& note : lease_->notes) log->info("[quenmark] {}", note);
    }
  }
  if (!paths().game_data_root.empty()) LogGameData(paths().game_data_root);
}

void QuenmarkApp::OnConfigureRuntime(vantor::RuntimeConfig& config) {
  runtime_config_ = &config;
  config.input_factory = [](bool tool_mode) { return input_replay::CreateInputSystem(tool_mode); };
  gpu::host::Configure(config);
  if (!config.graphics_system) SelectXenosAdapter();
  NativeRendererOn.exchange(gpu::host::NativeRendererActive());
}

void QuenmarkApp::SetupUi() {
  settings_.Initialize(vantor::filesystem::GetExecutableFolder(), gpu::host::NativeRendererActive(), config_path());
  // The flags were read from the file before the record filled in the keys it
  // lacked: they read it again (a value from the command line or the
  // environment keeps its place), and the renderer's snapshot is taken anew
  // before the first frame, so that what runs is what the file holds and the
  // menus show.
  if (settings_.filled_defaults && settings_.ReapplySavedFile()) gpu::host::RefreshSettingsSnapshot();
  GameConfig game_config;
  try {
    LoadGameConfig(config_path(), game_config);
  } catch (const std::filesystem::filesystem_error&) {
    // An unreadable configuration leaves the defaults (English).
  }
  menu::SetLanguageCode(game_config.launcher_language);

  vantor::ui::ImmediateDrawer* drawer = nullptr;
  vantor::ui::Presenter* presenter = nullptr;
  if (gpu::host::NativeRendererActive()) {
    gpu::ui::Layer& layer = gpu::ui::Layer::Instance();
    native_ui_drawer_ = std::make_unique<gpu::ui::ImmediateDrawer>(layer);
    drawer = native_ui_drawer_.get();
    // Runs on the presenting thread after every delivered frame: counts it,
    // and asks the UI thread for the next menu frame while the menus want one.
    layer.SetDrawCallback([this] {
      menu_.frames_drawn.fetch_add(1);
      const bool wanted = menu_.game_menu_enabled || menu_.fps_overlay || menu_.setup_open || menu_.panel_open ||
                          menu_.controls_open || menu_.game_menu_open || menu_.status_shown || menu_.dialog_open ||
                          release_check_running_.load();
      if (!wanted || ui_draw_queued_.exchange(true)) return;
      context().CallInUIThreadDeferred([this] {
        ui_draw_queued_ = false;
        DrawMenuFrame();
      });
    });
  } else {
    drawer = immediate_drawer();
    presenter = window() ? window()->presenter() : nullptr;
  }
  auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"));
  if (!drawer || !menu_.Initialize(*drawer, presenter)) {
    if (log) log->warn("[quenmark] UI: the menus are unavailable");
    return;
  }
  if (log) {
    log->info("[quenmark] UI: menu layer ready ({}, language {})", presenter ? "presenter" : "native overlay",
              menu::Languages()[menu::CurrentLanguage()].code);
  }
  // An earlier run that ended abnormally is offered once.
  if (const std::filesystem::path recovered = incidents::FindRecoveredSession(true, true); !recovered.empty()) {
    menu_.ShowNotice(menu::TextForKey("diagnostics-recovered"), menu::TextForKey("diagnostics-open"),
                     [recovered] { menu::OpenFolder(recovered); }, "");
    incidents::AcknowledgeSession(recovered);
  }
  menu_.frame_hook = [this] { ServiceMenu(); };
  if (gpu::host::NativeRendererActive()) {
    settings_.SetActions([this] { CreateDesktopShortcut(); }, [this] { CheckUpdates(); },
                         [this] { CheckGameFilesNow(); });
  }
  if (FLAGS_check_for_updates_storage_() && gpu::host::NativeRendererActive() && !release_checker_) {
    CreateReleaseChecker();
    release_check_running_.store(release_checker_->status() == launcher_updates::Checker::Status::Checking);
  }
  if (presenter) {
    menu_.frame_rate_source = [](double& fps, double& ms) {
      const vantor::ui::FrameStats stats = ReadFrameStats();
      if (!stats.valid) return false;
      fps = stats.frame_rate;
      ms = stats.frame_time;
      return true;
    };
  } else if (native_ui_drawer_) {
    // The native renderer meters its own swaps.
    menu_.frame_rate_source = [](double& fps, double& ms) {
      const std::optional<gpu::MeterReading> reading = gpu::LatestMeterReading();
      if (!reading) return false;
      fps = reading->fps;
      ms = reading->average_ms;
      return true;
    };
  }
  // The menus take the window's keys on both renderers (the setup screen
  // before the title, the game menu over it).
  if (vantor::ui::Window* window = this->window()) {
    window->AddInputListener(menu_.input_listener(), kMenuOrder);
    menu_.input_focus = [window] {
      const uint32_t mode = window->mode();
      return mode >= 1 && mode <= 4 && window->HasFocus();
    };
  }
  menu_.SetFrameRateOverlay(FLAGS_show_fps_overlay_storage_());
}

void QuenmarkApp::DrawMenuFrame() {
  if (exit_requested_.load()) return;
  vantor::ui::Window* window = this->window();
  if (!window) return;
  const auto [width, height] = MenuCanvasSize(*window);
  vantor::ui::AppUIDrawContext draw_context(width, height);
  menu_.Draw(draw_context);
}

std::pair<int32_t, int32_t> QuenmarkApp::MenuCanvasSize(const vantor::ui::Window& window) const {
  std::uint32_t width = 0, height = 0;
  if (gpu::host::NativeRendererActive() && gpu::ui::Layer::Instance().PresentedSize(width, height) &&
      width <= INT32_MAX && height <= INT32_MAX) {
    return {static_cast<int32_t>(width), static_cast<int32_t>(height)};
  }
  return {static_cast<int32_t>(window.client_width()), static_cast<int32_t>(window.client_height())};
}

void QuenmarkApp::ArmFirstPresentation() {
  const std::uint64_t id = incidents::BeginOperation("first-game-present", "");
  gpu::ui::Layer::Instance().SetPresentCallback([this, id] {
    incidents::RecordEvent("first-game-present", "end", "", id);
    if (exit_requested_.load()) return;
    context().CallInUIThread([this] {
      if (exit_requested_.load()) return;
      if (!launch_marker_.empty()) {
        std::error_code error;
        std::filesystem::remove(launch_marker_, error);
      }
      if (in_game_ && crash_question_pending_) {
        AskCrashReporting();
      } else {
        ShowNextNotice();
      }
    });
  });
}

void QuenmarkApp::SeedShaderStorage() {
  // The runtime was built with the lease's cache root (see OnConfigurePaths).
  if (!lease_) return;
  SeedShaderFiles(vantor::filesystem::GetExecutableFolder() / "shader_cache", lease_->paths.cache_root);
}

void QuenmarkApp::OnPreLaunchModule() {}

void QuenmarkApp::OnModuleExited(vantor::system::XThread* /*main_thread*/) {
  // A title that returned by itself leaves the native renderer running (its
  // frame-completion thread among it): it closes in order on the UI thread,
  // before the window goes, as a window close does.
  if (!gpu::host::NativeRendererActive() || exit_requested_.load()) return;
  context().CallInUIThreadSynchronous([] { (void)gpu::host::CloseIfNative(true); });
}

void QuenmarkApp::OnPostLoadXex() { ApplyUltrawide(); }

void QuenmarkApp::ApplyUltrawide() {
  if (!gpu::host::NativeRendererActive()) {
    if (vantor::Runtime* runtime = this->runtime()) ultrawide::ApplyTargetAspect(runtime->virtual_membase());
    return;
  }
  if (vantor::cvar::Query<double>("ultrawide_target_aspect") > 0.0) {
    if (auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
      log->info("[quenmark] ultrawide_target_aspect is not used by the native renderer (16:9)");
    }
  }
}

void QuenmarkApp::OnPostSetup() {
  incidents::RecordEvent("runtime-and-xex", "end", "", 0);
  reporting::FinishStartupTransaction();
  crash_report::InstallFaultHandler();
  if (lease_) translation::Initialize(lease_->paths.mods_dir);
  if (vantor::ui::Window* window = this->window()) {
    window->SetTitle(WindowTitle());
    window->AddInputListener(&fullscreen_shortcuts_, kShortcutsOrder);
  }
  // F11 changes the window under an open settings panel: its Fullscreen row
  // follows (ServiceMenu).
  window_mode_callback_ = vantor::cvar::RegisterChangeCallback(
      "fullscreen", [this](std::string_view, std::string_view) { window_mode_changed_.store(true); });
  RestoreXenosAdapter();
  SeedShaderStorage();
  AutoInstallDlc();
  SetFrameStatsProvider([] { return ReadFrameStats(); });
  vantor::ui::RegisterBind("bind_exit_game", "Alt+F4", "Exit Game", [this] { RequestExit(); });
  if (gpu::host::NativeRendererActive()) {
    game_menu_enabled_ = true;
    in_game_ = true;
    UpdateMenuShortcut();
    // The hint names the chord that opens the menu; a hand-edited text the
    // pad does not know is named once and left in the file.
    const std::string_view chord = menu::WorkingGameMenuChord(settings_.menu.game_menu_chord);
    if (chord != settings_.menu.game_menu_chord) {
      if (auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
        log->warn("[quenmark] game_menu_chord '{}' is not a pad chord; {} opens the menu",
                  settings_.menu.game_menu_chord, chord);
      }
    }
    hint_text_ = FormatShortcutHint(menu::TextForKey("shortcut-format"), settings_.menu.bind_game_menu,
                                    ChordDisplayText(chord));
  } else {
    vantor::ui::RegisterBind("bind_fps_overlay", "F1", "Toggle FPS overlay", [this] { ToggleFpsOverlay(); });
  }
  vantor::cvar::RegisterChangeCallback("ultrawide_target_aspect", [this](std::string_view, std::string_view) {
    if (this->runtime()) ApplyUltrawide();
  });
}

vantor::ui::FrameStats QuenmarkApp::ReadFrameStats() {
  const int64_t frames = vantor::perf::GetSnapshotCounter(1);
  if (frames <= 0) return {};
  return vantor::ui::FrameStats{static_cast<double>(vantor::perf::GetSnapshotCounter(0)) / 1000.0,
                                static_cast<double>(frames), true};
}

// ---------------------------------------------------------------------------
// Closing and teardown.

bool QuenmarkApp::OnCloseRequested() {
  if (gpu::host::NativeRendererActive()) {
    RequestExit();
    return false;
  }
  return true;
}

void QuenmarkApp::OnClosing(vantor::ui::UIEvent& e) {
  reporting::Shutdown();
  incidents::RecordRequestedExit("window-close");
  vantor::VantorApp::OnClosing(e);
}

void QuenmarkApp::OnPreTeardown() {
  reporting::Shutdown();
  game_menu_enabled_ = false;
  in_game_ = false;
  MenuOwnsInput.exchange(false);
  CloseSetupScreen();
  if (vantor::ui::Window* window = this->window()) {
    window->RemoveInputListener(menu_.input_listener());
    window->RemoveInputListener(&fullscreen_shortcuts_);
  }
  vantor::cvar::UnregisterChangeCallbacks("ultrawide_target_aspect");
  if (window_mode_callback_ != 0) vantor::cvar::UnregisterChangeCallback(std::exchange(window_mode_callback_, 0));
  vantor::ui::UnregisterBind("bind_exit_game");
  vantor::ui::UnregisterBind("bind_fps_overlay");
  gpu::ui::Layer& layer = gpu::ui::Layer::Instance();
  layer.SetDrawCallback({});
  layer.SetPresentCallback({});
  menu_.Shutdown();
  native_ui_drawer_.reset();
}

void QuenmarkApp::RequestExit() {
  if (!gpu::host::NativeRendererActive()) {
    // Without the native renderer the window's close ends the program; no latch.
    if (vantor::ui::Window* window = this->window(); window && window->mode() == kWindowOpen) window->Close();
    return;
  }
  if (exit_requested_.exchange(true)) return;
  // The menus no longer draw into the renderer's overlay, and a first-present
  // step still armed cannot run any more.
  gpu::ui::Layer& layer = gpu::ui::Layer::Instance();
  layer.SetDrawCallback({});
  layer.SetPresentCallback({});
  context().CallInUIThreadDeferred([this] { FinishExit(); });
}

void QuenmarkApp::FinishExit() {
  MenuOwnsInput.exchange(true);
  controls::DeviceMonitor::Get().StopRumble();
  // A folder install from the DLC page finishes before the process ends.
  dlc_page_.WaitForInstall();
  // A start-up still held by the setup screen never starts the title.
  if (resume_) {
    resume_ = nullptr;
    CloseSetupScreen();
    if (!launch_marker_.empty()) {
      std::error_code error;
      std::filesystem::remove(launch_marker_, error);
    }
  }
  // The native renderer closes in order before the window goes: its render
  // thread parks, the guest threads end and the engines are released.
  (void)gpu::host::CloseIfNative();
  controls::DeviceMonitor::Get().StopRumble();
  CloseSetupScreen();
  if (vantor::ui::Window* window = this->window(); window && window->mode() == kWindowOpen) window->Close();
}

void QuenmarkApp::ToggleFpsOverlay() {
  // The menu layer draws the overlay; the setting only follows it, nothing
  // watches the setting.
  const bool was_on = menu_.fps_overlay.load();
  menu_.SetFrameRateOverlay(!was_on);
  if (was_on) DrawMenuOnce();  // the last overlay image leaves the screen
  vantor::cvar::SetFlagByName("show_fps_overlay", menu_.fps_overlay ? "true" : "false");
}

}  // namespace quenmark

vantor::AppCreator GetAppCreator() {
  return [](vantor::ui::WindowedAppContext& app_context) -> std::unique_ptr<vantor::ui::WindowedApp> {
    return std::make_unique<quenmark::QuenmarkApp>(app_context);
  };
}

#include "app/quenmark_app.h"

#include <cstdint>
#include <system_error>
#include <utility>

#include <vantor/cvar.h>
#include <vantor/flags.h>
#include <vantor/logging.h>
#include <vantor/perf.h>
#include <vantor/string_util.h>
#include <vantor/ui/binds.h>

#include "app/settings_flags.h"
#include "app/version.h"
#include "controls/shared_flags.h"
#include "diagnostics/channel.h"
#include "frame/runner.h"
#include "gpu/host/adapters.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/ui/layer.h"
#include "input_replay/input_replay.h"
#include "platform/environment.h"
#include "reporting/reporting.h"

// The image record of the title's executable (generated code).
extern const vantor::PPCImageInfo ppc_image_info;

namespace quenmark {
namespace {

constexpr uint16_t kVirtualKeyReturn = 0x0D;
constexpr uint16_t kVirtualKeyF11 = 0x7A;
// The fullscreen shortcuts are asked first; the menu layer's listener comes
// right after them.
constexpr uint64_t kShortcutsOrder = UINT64_MAX;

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
    : vantor::VantorApp(app_context, "quenmark", ppc_image_info, "") {}

QuenmarkApp::~QuenmarkApp() = default;

// ---------------------------------------------------------------------------
// Start-up hooks.

bool QuenmarkApp::SetupEnvironment() {
  incidents::RecordEvent("data-and-configuration", "begin", "", 0);
  if (!vantor::VantorApp::SetupEnvironment()) {
    reporting::Shutdown();
    return false;
  }
  return true;
}

void QuenmarkApp::OnConfigurePaths(vantor::PathConfig& paths) {
  game_data_root_given_ = !paths.game_data_root.empty();
  // A game data root given as a setting counts from the working folder when
  // it is relative.
  const std::string& text = FLAGS_game_data_root_storage_();
  if (!text.empty()) {
    std::filesystem::path root = vantor::to_path(text);
    if (root.is_relative()) {
      std::error_code error;
      std::filesystem::path working = std::filesystem::current_path(error);
      if (!error) root = working / root;
    }
    paths.game_data_root = root.lexically_normal();
  }
}

void QuenmarkApp::OnPostInitLogging() {
  incidents::RecordEvent("data-and-configuration", "end", "", 0);
  incidents::RecordEvent("runtime-and-xex", "begin", "", 0);
  if (auto* log = vantor::GetLoggerRaw(vantor::RegisterLogCategory("core"))) {
    log->info("[quenmark] {}", WindowTitle());
  }
}

void QuenmarkApp::OnConfigureRuntime(vantor::RuntimeConfig& config) {
  runtime_config_ = &config;
  config.input_factory = [](bool tool_mode) { return input_replay::CreateInputSystem(tool_mode); };
  gpu::host::Configure(config);
  if (!config.graphics_system) SelectXenosAdapter();
  NativeRendererOn.exchange(gpu::host::NativeRendererActive());
}

std::optional<vantor::PathConfig> QuenmarkApp::OnPathsReady(const vantor::PathConfig& paths,
                                                            std::function<void(vantor::PathConfig)> /*resume*/) {
  return paths;
}

void QuenmarkApp::OnPostLoadXex() {}

void QuenmarkApp::OnPostSetup() {
  incidents::RecordEvent("runtime-and-xex", "end", "", 0);
  if (vantor::ui::Window* window = this->window()) {
    window->SetTitle(WindowTitle());
    window->AddInputListener(&fullscreen_shortcuts_, kShortcutsOrder);
  }
  RestoreXenosAdapter();
  SetFrameStatsProvider([] { return ReadFrameStats(); });
  vantor::ui::RegisterBind("bind_exit_game", "Alt+F4", "Exit Game", [this] { RequestExit(); });
  if (gpu::host::NativeRendererActive()) {
    game_menu_enabled_ = true;
  } else {
    vantor::ui::RegisterBind("bind_fps_overlay", "F1", "Toggle FPS overlay", [this] { ToggleFpsOverlay(); });
  }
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
  MenuOwnsInput.exchange(false);
  CloseSetupScreen();
  if (vantor::ui::Window* window = this->window()) {
    window->RemoveInputListener(menu_.input_listener());
    window->RemoveInputListener(&fullscreen_shortcuts_);
  }
  vantor::cvar::UnregisterChangeCallbacks("ultrawide_target_aspect");
  vantor::ui::UnregisterBind("bind_exit_game");
  vantor::ui::UnregisterBind("bind_fps_overlay");
  gpu::ui::Layer& layer = gpu::ui::Layer::Instance();
  layer.SetDrawCallback({});
  layer.SetPresentCallback({});
  menu_.Shutdown();
}

void QuenmarkApp::RequestExit() {
  if (exit_requested_.exchange(true)) return;
  if (gpu::host::NativeRendererActive()) {
    context().CallInUIThreadDeferred([this] { FinishExit(); });
  } else {
    FinishExit();
  }
}

void QuenmarkApp::FinishExit() {
  MenuOwnsInput.exchange(false);
  CloseSetupScreen();
  if (!launch_marker_.empty()) {
    std::error_code error;
    std::filesystem::remove(launch_marker_, error);
  }
  if (vantor::ui::Window* window = this->window()) window->Close();
}

void QuenmarkApp::CloseSetupScreen() {
  if (setup_operation_ != 0) {
    incidents::RecordEvent("setup-screen", "end", "", setup_operation_);
    setup_operation_ = 0;
  }
}

void QuenmarkApp::ToggleFpsOverlay() {
  vantor::cvar::SetFlagByName("show_fps_overlay", FLAGS_show_fps_overlay_storage_() ? "false" : "true");
}

}  // namespace quenmark

vantor::AppCreator GetAppCreator() {
  return [](vantor::ui::WindowedAppContext& app_context) -> std::unique_ptr<vantor::ui::WindowedApp> {
    return std::make_unique<quenmark::QuenmarkApp>(app_context);
  };
}

/*
 * Takes a windowed title from its settings to its end. Start settles folders, configuration and
 * log, builds graphics, window and overlays, then creates the runtime and queues the launch; the
 * last two steps may come later through a resume callback. SetupPresentation fills runtime_config_
 * and ConstructRuntime uses it up, so their order is fixed. A watcher thread waits for the title
 * and asks the UI loop to quit, sharing closing_ and module_exited_ with the UI thread. Closing
 * the window ends the process directly, while a loop that ended by itself is followed by Teardown.
 */
#include "frame/vantor_app.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include <vantor/audio/audio_system.h>
#include <vantor/cvar.h>
#include <vantor/filesystem.h>
#include <vantor/flags.h>
#include <vantor/input/input_system.h>
#include <vantor/kernel/kernel_init.h>
#include <vantor/logging.h>
#include <vantor/string_util.h>
#include <vantor/system/kernel_state.h>
#include <vantor/system/xam/achievement_manager.h>
#include <vantor/system/xthread.h>
#include <vantor/ui/binds.h>
#include <vantor/vfs/virtual_file_system.h>

#include "frame/command_line.h"
#include "logging/log_text.h"
#include "platform/dialogs.h"

// The frame's one setting of its own: the graphics plug-in loaded when the
// application installs no graphics system. The configuration defaults supply
// "xenos".
VANTOR_DEFINE_string(gpu_plugin, "", "GPU",
                     "GPU emulation plugin to load at startup (e.g. 'xenos'); empty disables GPU emulation");

namespace vantor {
namespace {

constexpr uint32_t kFailureStatus = 0x40000000u;
constexpr const char* kDefaultEntryPath = "game:\\default.xex";
constexpr const char* kBuildTag = "[vantorglue-v0.10.0.2-dev.gc94f5eb-Release]";
constexpr size_t kImGuiZOrder = 64;

// The values are indexes into kOverlayBinds, and SetupOverlays walks them from first to last, so
// both lists must keep the same order and length.
enum Overlay { kDebugOverlay = 0, kConsoleOverlay = 1, kSettingsOverlay = 2, kAchievementsOverlay = 3 };

struct OverlayBind {
  const char* name;
  const char* key;
  const char* description;
};
constexpr OverlayBind kOverlayBinds[] = {
    {"bind_debug_overlay", "F3", "Toggle debug overlay"},
    {"bind_console", "Backtick", "Toggle console overlay"},
    {"bind_settings", "F4", "Toggle settings overlay"},
    {"bind_achievements", "F7", "Toggle achievements overlay"},
};

// The category is registered once, but the logger is fetched anew each time and can be null, in
// which case the helpers below drop the message.
spdlog::logger* CoreLog() {
  static const LogCategoryId core = RegisterLogCategory("core");
  return GetLoggerRaw(core);
}

template <typename... Args>
void LogError(fmt::format_string<Args...> format, Args&&... args) {
  if (spdlog::logger* log = CoreLog()) log->error(format, std::forward<Args>(args)...);
}
template <typename... Args>
void LogInfo(fmt::format_string<Args...> format, Args&&... args) {
  if (spdlog::logger* log = CoreLog()) log->info(format, std::forward<Args>(args)...);
}
template <typename... Args>
void LogDebug(fmt::format_string<Args...> format, Args&&... args) {
  if (spdlog::logger* log = CoreLog()) log->debug(format, std::forward<Args>(args)...);
}

// A start-up failure the player must see: logged (as `logged`) and shown in an error box,
// through the platform's box so that a run nobody watches has it answered at once.
void ReportError(const std::string& message, const std::string& logged) {
  LogError("{}", logged);
  quenmark::platform::ShowFatalMessage("quenmark", message);
}
void ReportError(const std::string& message) { ReportError(message, message); }

// The same for a failure that names a path from outside, first in the format: the log's
// copy has the path escaped, so that no name can end the line and forge the next.
template <typename... Args>
void ReportPathError(fmt::format_string<std::string, const Args&...> format, const std::filesystem::path& path,
                     const Args&... args) {
  const std::string where = path_to_utf8(path);
  // The extra copy is there for its type: a temporary std::string matches the format's first
  // argument type, while the named constant would be deduced as a const reference and not compile.
  ReportError(fmt::format(format, std::string(where), args...),
              fmt::format(format, quenmark::EscapeControls(where), args...));
}

// The comparison is unsigned, so codes with the top bit set count as failures too: 0xC0000001
// fails, 0 and 0x103 pass.
bool IsFailure(uint32_t status) { return status >= kFailureStatus; }

bool IsTrueText(std::string_view text) { return text == "1" || text == "yes" || text == "true"; }

// An unset folder stays an empty path, which the later checks read as "not given".
std::filesystem::path SettingPath(const std::string& text) { return text.empty() ? std::filesystem::path() : to_path(text); }

}  // namespace

VantorApp::VantorApp(ui::WindowedAppContext& app_context, std::string_view name, const PPCImageInfo& image_info,
                     std::string_view positional_usage)
    : ui::WindowedApp(app_context, name, positional_usage), image_info_(image_info) {}

VantorApp::~VantorApp() = default;

// ---------------------------------------------------------------------------
// Start-up.

bool VantorApp::Start() {
  if (!SetupEnvironment()) return false;
  if (!SetupPresentation()) return false;
  // The window is already open here, so an override can use it to ask the player for folders. It
  // then keeps the callback and answers nullopt; Start still succeeds, and the message loop runs
  // without a runtime until the callback is called.
  std::optional<PathConfig> ready = OnPathsReady(paths_, MakeResumeCallback());
  if (!ready) return true;  // continued later through the resume callback
  if (!ConstructRuntime(*ready)) return false;
  LaunchModule();
  return true;
}

std::optional<PathConfig> VantorApp::OnPathsReady(const PathConfig& paths, std::function<void(PathConfig)> /*resume*/) {
  return paths;
}

// Does the rest of Start for paths that arrive later. Start has returned by then, so a failure
// can't be passed back and ends the message loop instead. The callback must run on the UI thread
// and must not outlive this object, which it holds as a bare pointer.
std::function<void(PathConfig)> VantorApp::MakeResumeCallback() {
  return [this](PathConfig paths) {
    if (closing()) return;
    if (ConstructRuntime(paths)) {
      LaunchModule();
    } else {
      app_context().QuitFromUIThread();
    }
  };
}

bool VantorApp::SetupEnvironment() {
  const std::filesystem::path executable_folder = filesystem::GetExecutableFolder();
  PathConfig paths;
  paths.game_data_root = SettingPath(FLAGS_game_data_root_storage_());
  paths.user_data_root = FLAGS_user_data_root_storage_().empty() ? filesystem::GetUserFolder() / name()
                                                                 : to_path(FLAGS_user_data_root_storage_());
  paths.update_data_root = SettingPath(FLAGS_update_data_root_storage_());
  // The default follows the user data folder as it is at this moment. An OnConfigurePaths override
  // that moves user_data_root has to set cache_root as well, or the cache stays under the old
  // folder.
  paths.cache_root =
      FLAGS_cache_root_storage_().empty() ? paths.user_data_root / "cache" : to_path(FLAGS_cache_root_storage_());
  paths.metadata_root = SettingPath(FLAGS_metadata_root_storage_());
  paths.config_file = executable_folder / (name() + ".toml");

  // The override sees the defaults and the settings given so far, and what it leaves in `paths` is
  // what the members take over.
  OnConfigurePaths(paths);

  game_data_root_ = paths.game_data_root;
  user_data_root_ = paths.user_data_root;
  update_data_root_ = paths.update_data_root;
  cache_root_ = paths.cache_root;
  metadata_root_ = paths.metadata_root;
  config_path_ = paths.config_file;
  paths_ = std::move(paths);

  std::error_code error;
  const bool config_exists = std::filesystem::exists(config_path_, error);
  // The folders were read from the settings above, before this load, while the log settings are
  // read below and so take in the file's values.
  if (config_exists) cvar::LoadConfig(config_path_);

  std::string level = FLAGS_log_level_storage_();
  // Verbose lowers the threshold only from "info"; another level is kept.
  if (FLAGS_log_verbose_storage_() && level == "info") level = "trace";
  const std::string& log_file = FLAGS_log_file_storage_();
  LogConfig log_config =
      BuildLogConfig(log_file.empty() ? std::nullopt : std::optional<std::string>(log_file), level,
                     ParseCategoryLevelsFromConfig(config_path_));
  // An explicit log file makes the name and folder unnecessary. Otherwise the log goes to the
  // folder the override chose, or to "logs" beside the executable.
  if (log_file.empty()) {
    log_config.app_name = name();
    log_config.log_folder =
        path_to_utf8(paths_.log_folder.empty() ? executable_folder / "logs" : paths_.log_folder);
  }
  if (!paths_.data_folder.empty()) {
    log_config.reserved_folder = path_to_utf8(paths_.data_folder);
    if (!paths_.log_folder.empty()) log_config.reserved_logs_folder = path_to_utf8(paths_.log_folder);
  }
  InitLogging(log_config);
  RegisterLogLevelCallback();

  log_capture_ = std::make_shared<LogCaptureSink>();
  // Added before the hook and the warnings that follow, so the console overlay can show them
  // later. The loggers and the overlay share ownership, so neither depends on the other's
  // lifetime.
  AddSink(log_capture_);

  OnPostInitLogging();
  for (const std::string& unknown : cvar::UnknownCommandLineFlags()) {
    if (spdlog::logger* log = CoreLog()) log->warn("{}", UnknownSettingWarning(unknown));
  }
  // Refused before the log ran: said on the terminal then, repeated here for the log.
  for (const std::string& refused : cvar::RefusedValues()) {
    if (spdlog::logger* log = CoreLog()) log->warn("{}", refused);
  }

  // Reported only now because the file was loaded before the log was set up.
  if (config_exists) LogDebug("Loaded config: {}", path_to_utf8(config_path_));
  LogDebug("{} starting", name());
  if (!game_data_root_.empty()) {
    LogDebug("  Game directory: {}", quenmark::EscapeControls(path_to_utf8(game_data_root_)));
  }
  if (!user_data_root_.empty()) LogDebug("  User data:      {}", path_to_utf8(user_data_root_));
  if (!update_data_root_.empty()) LogDebug("  Update data:    {}", path_to_utf8(update_data_root_));
  LogDebug("  Cache root:     {}", path_to_utf8(cache_root_));
  if (!metadata_root_.empty()) LogDebug("  Metadata root:  {}", path_to_utf8(metadata_root_));
  return true;
}

// Maps a guest path to the file on the host: with the root "/games/a", "game:\media\x.xex" becomes
// "/games/a/media/x.xex". The prefixes are matched in lower case only, and a path without one is
// taken as relative to the root.
std::filesystem::path VantorApp::EntryHostPath(const std::filesystem::path& game_data_root, std::string_view entry) {
  std::string relative(entry);
  if (relative.rfind("game:\\", 0) == 0) {
    relative.erase(0, 6);
  } else if (relative.rfind("d:\\", 0) == 0) {
    relative.erase(0, 3);
  }
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return game_data_root / to_path(relative);
}

// Builds the runtime in steps that each need the one before: check the game path, set up, connect
// input, find the entry file, load it, then prepare the heap. A failure after creation leaves
// runtime_ in place for Teardown to release.
bool VantorApp::ConstructRuntime(const PathConfig& paths) {
  std::error_code error;
  if (paths.game_data_root.empty()) {
    ReportError("--game_data_root was not provided.");
    return false;
  }
  // Symbolic links are followed, so a link to a folder counts as a folder.
  const std::filesystem::file_status status = std::filesystem::status(paths.game_data_root, error);
  const bool is_folder = std::filesystem::is_directory(status);
  const bool is_file = std::filesystem::is_regular_file(status);
  if (!is_folder && !is_file) {
    // Something that is there but can hold no game (a FIFO, a device, a socket) is not
    // called missing: the player would look for a typing error that is not there.
    if (!error && std::filesystem::exists(status)) {
      ReportPathError("--game_data_root is neither a folder nor a regular file: {}", paths.game_data_root);
    } else {
      ReportPathError("--game_data_root does not exist: {}", paths.game_data_root);
    }
    return false;
  }

  // Stored again because the resume callback can bring other paths than those SetupEnvironment
  // stored.
  game_data_root_ = paths.game_data_root;
  user_data_root_ = paths.user_data_root;
  update_data_root_ = paths.update_data_root;
  cache_root_ = paths.cache_root;
  metadata_root_ = paths.metadata_root;

  // The old runtime is destroyed first; plain assignment would build the new one while the old one
  // still existed.
  runtime_.reset();
  runtime_ = std::make_unique<Runtime>(paths.game_data_root, paths.user_data_root, paths.update_data_root,
                                       paths.cache_root, paths.metadata_root);
  runtime_->set_app_context(&app_context());
  if (window_) runtime_->set_display_window(window_.get());
  if (imgui_drawer_) runtime_->set_imgui_drawer(imgui_drawer_.get());

  const uint32_t setup_status = runtime_->Setup(image_info_, std::move(runtime_config_));
  // Setup takes over the configuration, including the graphics system it owns. The fresh object
  // replaces the moved-from one, so SetupPresentation has to fill it before another runtime is
  // built.
  runtime_config_ = RuntimeConfig{};
  if (IsFailure(setup_status)) {
    LogError("Runtime setup failed: {:08X}", setup_status);
    return false;
  }

  // Asked for only after Setup, which received the factory that makes the input system.
  if (window_ && runtime_->input_system()) runtime_->input_system()->AttachWindow(window_.get());
  if (image_info_.register_modules) image_info_.register_modules(runtime_->kernel_state());
  if (imgui_drawer_ && runtime_->input_system()) {
    runtime_->input_system()->SetActiveCallback([this] { return OverlaysAllowTitleInput(); });
  }

  std::string entry = kDefaultEntryPath;
  OnConfigureEntryPath(entry);

  // The entry is looked for before loading so that the player is told which file is absent, not
  // just a status code. A game in a single file has no host path for its entry, so the virtual
  // file system is asked; a folder is checked directly on the host.
  if (is_file) {
    if (!runtime_->file_system() || !runtime_->file_system()->ResolvePath(entry)) {
      ReportPathError("Entrypoint XEX not found in {}: {}", paths.game_data_root, entry);
      return false;
    }
  } else {
    const std::filesystem::path host_file = EntryHostPath(paths.game_data_root, entry);
    if (!std::filesystem::is_regular_file(host_file, error)) {
      ReportPathError("Entrypoint XEX not found: {}", host_file);
      return false;
    }
  }

  const uint32_t load_status = runtime_->LoadXexImage(entry);
  if (IsFailure(load_status)) {
    ReportError(fmt::format("Failed to load XEX ({}): {:08X}", entry, load_status));
    return false;
  }

  OnPostLoadXex();

  // Only images whose record has exactly 1 here get this heap, and it needs the memory of the
  // finished runtime.
  if (image_info_.vantorcrt_heap == 1) {
    if (!kernel::crt::InitHeap(FLAGS_vantorcrt_heap_size_mb_storage_(), runtime_->memory())) {
      LogError("Failed to initialize vantorcrt heap");
      return false;
    }
  }

  OnPostSetup();
  return true;
}

// ---------------------------------------------------------------------------
// Presentation.

bool VantorApp::SetupPresentation() {
  runtime_config_.gpu_plugin = FLAGS_gpu_plugin_storage_();
  runtime_config_.audio_factory = [](runtime::FunctionDispatcher* dispatcher) {
    return audio::sdl::SDLAudioSystem::Create(dispatcher);
  };
  runtime_config_.input_factory = [](bool tool_mode) -> std::unique_ptr<system::IInputSystem> {
    return input::CreateDefaultInputSystem(tool_mode);
  };
  runtime_config_.kernel_initializer = kernel::InitializeKernel;

  // The defaults are set first, so an override can replace any of them, including the plug-in name
  // used below.
  OnConfigureRuntime(runtime_config_);

  // A graphics system installed by the override wins and no plug-in is loaded. With none installed
  // and an empty name, the start goes on without graphics.
  if (!runtime_config_.graphics_system && !runtime_config_.gpu_plugin.empty()) {
    runtime_config_.graphics_system = system::LoadGpuPlugin(runtime_config_.gpu_plugin, "any");
    if (!runtime_config_.graphics_system) {
      ReportError(fmt::format("Failed to load GPU plugin '{}'. See log for details.", runtime_config_.gpu_plugin));
      return false;
    }
  }
  // Borrowed: runtime_config_ keeps ownership until ConstructRuntime hands it to the runtime.
  system::IGraphicsSystem* graphics = runtime_config_.graphics_system.get();
  if (graphics) {
    const uint32_t status = graphics->SetupPresentation(&app_context());
    if (IsFailure(status)) {
      LogError("Graphics presentation setup failed: {:08X}", status);
      return false;
    }
  }

  window_ = ui::Window::Create(app_context(), name(), kWindowWidth, kWindowHeight);
  if (!window_) {
    LogError("Failed to create window");
    return false;
  }
  window_->SetTitle(name() + " " + kBuildTag);
  // Both listeners are in place before Open, so events raised while the window opens already reach
  // this object.
  window_->AddListener(this);
  window_->AddInputListener(this, 0);
  if (FLAGS_fullscreen_storage_()) window_->SetFullscreen(true);
  // Applies later changes of the setting while the game runs; the id is kept so that Teardown can
  // remove the callback, which captures this object.
  fullscreen_callback_id_ = cvar::RegisterChangeCallback("fullscreen", [this](std::string_view, std::string_view value) {
    if (window_) window_->SetFullscreen(IsTrueText(value));
  });
  window_->Open();

  if (graphics) {
    if (ui::Presenter* presenter = graphics->GetPresenter()) {
      if (ui::ImmediateDrawerFactory* factory = graphics->GetDrawerFactory()) {
        immediate_drawer_ = factory->CreateImmediateDrawer();
        if (immediate_drawer_) {
          immediate_drawer_->SetPresenter(presenter);
          SetupOverlays(presenter, immediate_drawer_.get());
        }
      }
      // Done even when no drawer could be made: the overlays are then absent, but the window still
      // has its presenter.
      window_->SetPresenter(presenter);
    }
  } else {
    // Without graphics the drawer comes from this object's own CreateImmediateDrawer, and the
    // overlays are set up without a presenter.
    immediate_drawer_ = CreateImmediateDrawer();
    if (immediate_drawer_) SetupOverlays(nullptr, immediate_drawer_.get());
  }
  return true;
}

void VantorApp::SetupOverlays(ui::Presenter* presenter, ui::ImmediateDrawer* drawer) {
  imgui_drawer_ = std::make_unique<ui::ImGuiDrawer>(
      window_.get(), kImGuiZOrder, [this](ImFontAtlas* atlas) { OnConfigureImGuiFonts(atlas); },
      [this](ImGuiStyle& style, ui::Style& runtime_style) { OnConfigureImGuiStyle(style, runtime_style); });
  imgui_drawer_->SetPresenter(presenter);
  imgui_drawer_->SetImmediateDrawer(drawer);
  for (int which = kDebugOverlay; which <= kAchievementsOverlay; ++which) {
    const OverlayBind& bind = kOverlayBinds[which];
    // `which` is captured by value, so each key keeps its own overlay after the loop has moved on.
    ui::RegisterBind(bind.name, bind.key, bind.description, [this, which] { ToggleOverlay(which); });
  }
  OnImGuiDrawerCreated(imgui_drawer_.get());
}

// An open overlay is destroyed, not hidden, so opening it again builds a new dialog. When the
// creator answers null, as for achievements before the runtime exists, the slot stays empty and
// the next key press tries again.
void VantorApp::ToggleOverlay(int which) {
  // Bindings run on the UI thread, so the overlays need no lock.
  auto toggle = [](std::unique_ptr<ui::ImGuiDialog>& overlay, auto&& create) {
    if (overlay) {
      overlay.reset();
    } else {
      overlay = create();
    }
  };
  switch (which) {
    case kDebugOverlay:
      toggle(debug_overlay_, [this]() -> std::unique_ptr<ui::ImGuiDialog> {
        return std::make_unique<ui::DebugOverlayDialog>(imgui_drawer_.get(), frame_stats_);
      });
      break;
    case kConsoleOverlay:
      toggle(console_overlay_, [this]() -> std::unique_ptr<ui::ImGuiDialog> {
        return std::make_unique<ui::ConsoleDialog>(imgui_drawer_.get(), log_capture_);
      });
      break;
    case kSettingsOverlay:
      toggle(settings_overlay_, [this]() -> std::unique_ptr<ui::ImGuiDialog> {
        return std::make_unique<ui::SettingsDialog>(imgui_drawer_.get(), config_path_);
      });
      break;
    case kAchievementsOverlay:
      toggle(achievements_overlay_, [this] { return CreateAchievementsOverlay(); });
      break;
    default:
      break;
  }
}

std::unique_ptr<ui::ImGuiDialog> VantorApp::CreateAchievementsOverlay() {
  if (!runtime_ || !runtime_->kernel_state() || !imgui_drawer_ || !immediate_drawer_) return nullptr;
  return std::make_unique<ui::AchievementsOverlayDialog>(imgui_drawer_.get(), immediate_drawer_.get(), runtime_.get(),
                                                         runtime_->kernel_state()->achievement_manager());
}

std::unique_ptr<ui::AchievementNotificationDialog> VantorApp::CreateAchievementNotification() {
  if (!imgui_drawer_ || !immediate_drawer_ || !runtime_) return nullptr;
  return std::make_unique<ui::AchievementToastDialog>(imgui_drawer_.get(), immediate_drawer_.get(), runtime_.get());
}

// An open overlay alone does not take input from the title; the drawer must also want it. With
// only the debug overlay open and the drawer wanting nothing, the title goes on receiving input.
bool VantorApp::OverlaysAllowTitleInput() const {
  const bool any_open = debug_overlay_ || console_overlay_ || settings_overlay_ || achievements_overlay_;
  if (!any_open) return true;
  return !(imgui_drawer_ && imgui_drawer_->WantsInput());
}

void VantorApp::SetFrameStatsProvider(std::function<ui::FrameStats()> provider) {
  frame_stats_ = std::move(provider);
  // An open debug overlay was given the earlier provider when it was made, so it gets the new one
  // here; one opened later reads the member.
  if (auto* debug = dynamic_cast<ui::DebugOverlayDialog*>(debug_overlay_.get())) debug->SetStatsProvider(frame_stats_);
}

// ---------------------------------------------------------------------------
// Launch and the module watcher.

void VantorApp::LaunchModule() {
  // Deferred so that the launch runs from the message loop once Start has returned, where a quit
  // request after a failure can end the loop.
  app_context().CallInUIThreadDeferred([this] { LaunchTask(); });
}

void VantorApp::LaunchTask() {
  if (!achievement_notification_) achievement_notification_ = CreateAchievementNotification();
  // An id of 0 means not registered, so running this again does not register a second callback.
  if (achievement_notification_ && achievement_callback_id_ == 0 && runtime_ && runtime_->kernel_state()) {
    // The callback holds the dialog weakly: it does not keep it alive after Teardown releases it,
    // and the lock keeps it alive for the length of one event.
    std::weak_ptr<ui::AchievementNotificationDialog> weak = achievement_notification_;
    achievement_callback_id_ = runtime_->kernel_state()->achievement_manager()->RegisterNotificationCallback(
        [weak](const system::xam::AchievementEvent& event) {
          if (auto notification = weak.lock()) notification->OnAchievementEvent(event);
        });
  }

  OnPreLaunchModule();

  system::object_ref<system::XThread> main_thread(runtime_ ? runtime_->PrepareModuleLaunch() : nullptr);
  if (!main_thread) {
    LogError("Failed to launch module");
    app_context().QuitFromUIThread();
    return;
  }

  // Done while the main thread is prepared but not yet resumed, so the title has not begun to
  // draw. Without a cache folder or a title id it is passed over.
  if (system::IGraphicsSystem* graphics = runtime_->graphics_system(); graphics && !runtime_->cache_root().empty()) {
    const uint32_t title_id = runtime_->kernel_state()->title_id();
    if (title_id != 0) {
      LogInfo("Initializing shader storage for title {:08X}...", title_id);
      graphics->InitializeShaderStorage(runtime_->cache_root(), title_id, true);
    }
  }

  // The last chance for an override to act on the thread before it runs.
  OnPreResumeModule(main_thread.get());
  main_thread->Resume();
  // The watcher takes over the thread reference. A title that ends before the watcher starts is no
  // problem, because the wait then returns at once.
  module_watcher_ = std::thread([this, thread = std::move(main_thread)]() mutable { ModuleWatcher(std::move(thread)); });
}

void VantorApp::ModuleWatcher(system::object_ref<system::XThread> main_thread) {
  main_thread->Wait(0, 0, 0, nullptr);
  // Set before the hook and the quit request, so Teardown sees that the title ended and does not
  // terminate it again. The release pairs with the acquire there.
  module_exited_.store(true, std::memory_order_release);
  // This hook runs on the watcher thread, not on the UI thread.
  OnModuleExited(main_thread.get());
  LogInfo("Execution complete");
  if (!closing()) {
    // Only the context is captured, because it outlives this object and the queued call then does
    // not depend on it.
    ui::WindowedAppContext* context = &app_context();
    context->CallInUIThread([context] { context->QuitFromUIThread(); });
  }
  // Released before the thread ends, and so before Teardown, having joined it, destroys the
  // runtime.
  main_thread.reset();
}

// ---------------------------------------------------------------------------
// Window events.

bool VantorApp::OnCloseRequest(ui::UIEvent& /*e*/) { return OnCloseRequested(); }

void VantorApp::OnDpiChanged(ui::UISetupEvent& /*e*/) {
  if (!window_) return;
  OnDpiScaleChanged(static_cast<float>(window_->GetDpi()) / static_cast<float>(ui::Window::kDefaultDpi));
}

// Converts physical to logical pixels, rounding up so that a partly covered pixel counts. If the
// default were 96, 1001 pixels at 144 dpi would give (96096 + 143) / 144 = 668. The product is
// formed in 64 bits so that it can't overflow, and a dpi of 0 leaves the size unchanged.
uint32_t VantorApp::LogicalSize(uint32_t pixels, uint32_t dpi) {
  if (dpi == 0) dpi = ui::Window::kDefaultDpi;
  return static_cast<uint32_t>((static_cast<uint64_t>(pixels) * ui::Window::kDefaultDpi + dpi - 1) / dpi);
}

void VantorApp::OnResize(ui::UISetupEvent& /*e*/) {
  if (!window_) return;
  uint32_t width = 0;
  uint32_t height = 0;
  const uint32_t mode = window_->mode();
  // In any other mode the size is reported as 0 by 0.
  if (mode >= 1 && mode <= 4) {
    width = window_->GetActualPhysicalWidth();
    height = window_->GetActualPhysicalHeight();
  }
  OnWindowPixelSizeChanged(width, height);
  const uint32_t dpi = window_->GetDpi();
  OnWindowSizeChanged(LogicalSize(width, dpi), LogicalSize(height, dpi));
}

void VantorApp::OnKeyDown(ui::KeyEvent& e) { ui::ProcessKeyEvent(e); }

void VantorApp::OnClosing(ui::UIEvent& /*e*/) {
  LogInfo("Window closing, shutting down...");
  // Set before the title is terminated: that wakes the watcher, which must find the flag and not
  // ask the loop to quit.
  closing_.store(true, std::memory_order_release);
  if (runtime_ && runtime_->kernel_state()) runtime_->kernel_state()->TerminateTitle();
  LogInfo("Title terminated; hard-exiting process.");
  // _Exit runs no destructors and no exit handlers, so log lines still buffered would be lost
  // without this flush. Teardown does not run on this path either.
  FlushLogging();
  std::_Exit(0);
}

// ---------------------------------------------------------------------------
// Teardown.

void VantorApp::Teardown() {
  // Runs first, while the window, overlays and runtime are all still there for the override to
  // use.
  OnPreTeardown();
  // The key handlers reach into the overlays and the drawer, so they go before either is released.
  for (const OverlayBind& bind : kOverlayBinds) ui::UnregisterBind(bind.name);
  if (fullscreen_callback_id_ != 0) {
    cvar::UnregisterChangeCallback(fullscreen_callback_id_);
    fullscreen_callback_id_ = 0;
  }
  if (achievement_callback_id_ != 0) {
    // The achievement manager belongs to the runtime's kernel state, so the callback is removed
    // while the runtime still exists.
    if (runtime_ && runtime_->kernel_state()) {
      runtime_->kernel_state()->achievement_manager()->UnregisterCallback(achievement_callback_id_);
    }
    achievement_callback_id_ = 0;
  }
  // The dialogs were built on a bare pointer to the ImGui drawer and have to be gone before it is.
  achievement_notification_.reset();
  achievements_overlay_.reset();
  settings_overlay_.reset();
  console_overlay_.reset();
  debug_overlay_.reset();
  // The ImGui drawer draws through the immediate drawer, so it is detached and released first.
  if (imgui_drawer_) {
    imgui_drawer_->SetPresenter(nullptr);
    imgui_drawer_->SetImmediateDrawer(nullptr);
    imgui_drawer_.reset();
  }
  if (immediate_drawer_) {
    immediate_drawer_->SetPresenter(nullptr);
    immediate_drawer_.reset();
  }
  // The runtime is released last and until then must not keep the bare pointers ConstructRuntime
  // gave it.
  if (runtime_) {
    runtime_->set_display_window(nullptr);
    runtime_->set_imgui_drawer(nullptr);
  }
  if (window_) window_->SetPresenter(nullptr);
  // Not joinable when no title was launched, for example after a failed start.
  if (module_watcher_.joinable()) {
    // The loop ends through the watcher's quit, a failed launch or a failed
    // resume, so the title has normally ended here. Should the loop have ended
    // while it still runs, end it first, or the join would wait for it.
    if (!module_exited_.load(std::memory_order_acquire) && runtime_ && runtime_->kernel_state()) {
      runtime_->kernel_state()->TerminateTitle();
    }
    module_watcher_.join();
  }
  if (window_) {
    // The window holds this object as a listener; both entries go first, so its destruction sends
    // no events here.
    window_->RemoveInputListener(this);
    window_->RemoveListener(this);
    window_.reset();
  }
  // Comes after the join, because the watcher works with a thread object of this runtime until it
  // ends.
  runtime_.reset();
}

}  // namespace vantor

// The application frame: everything one run of a recompiled title needs
// around the runtime (the runtime object, the window, the drawers and
// overlays, the log capture, the module watcher), and the fixed start-up
// order that an application adjusts only through the virtual hooks below.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <vantor/image_info.h>
#include <vantor/runtime.h>
#include <vantor/runtime_config.h>
#include <vantor/system/xobject.h>
#include <vantor/system/xthread.h>
#include <vantor/ui/imgui_drawer.h>
#include <vantor/ui/immediate_drawer.h>
#include <vantor/ui/overlays.h>
#include <vantor/ui/window.h>
#include <vantor/ui/windowed_app_context.h>

#include "frame/log_capture_sink.h"

namespace vantor {


// The seven start-up paths. A plain value, passed by value to the resume
// callback.
struct PathConfig {
  std::filesystem::path game_data_root;  // an extracted game folder or a disc image file
  std::filesystem::path user_data_root;
  std::filesystem::path update_data_root;
  std::filesystem::path cache_root;
  std::filesystem::path metadata_root;
  std::filesystem::path config_file;
  std::filesystem::path log_folder;
  // The application's own folder of settings and records: a log file may lie in it only
  // inside `log_folder`. Empty when the application keeps no such folder.
  std::filesystem::path data_folder;
};

class VantorApp : public ui::WindowedApp, public ui::WindowListener, public ui::WindowInputListener {
 public:
  // Window size of the title's window at creation.
  static constexpr uint32_t kWindowWidth = 1280;
  static constexpr uint32_t kWindowHeight = 720;

  VantorApp(ui::WindowedAppContext& app_context, std::string_view name, const PPCImageInfo& image_info,
            std::string_view positional_usage = {});
  ~VantorApp() override;
  VantorApp(const VantorApp&) = delete;
  VantorApp& operator=(const VantorApp&) = delete;

  // The start-up sequence (UI thread, once): environment, presentation, then
  // the runtime and the launch, at once or later through the resume callback.
  bool Start() override;
  // After the message loop: releases bindings, drawers, listeners, the window
  // and the runtime, and joins the module watcher.
  void Teardown() override;

  // Hands the debug overlay its frame figures (now and when it opens later).
  void SetFrameStatsProvider(std::function<ui::FrameStats()> provider);

  const PathConfig& paths() const { return paths_; }
  Runtime* runtime() const { return runtime_.get(); }
  ui::Window* window() const { return window_.get(); }
  ui::ImGuiDrawer* imgui_drawer() const { return imgui_drawer_.get(); }
  ui::ImmediateDrawer* immediate_drawer() const { return immediate_drawer_.get(); }
  const std::shared_ptr<LogCaptureSink>& log_capture() const { return log_capture_; }
  const std::filesystem::path& config_path() const { return config_path_; }
  bool closing() const { return closing_.load(std::memory_order_acquire); }

 protected:
  // Hooks, in the frame's order; each default does what is written beside it.
  virtual void OnConfigureRuntime(RuntimeConfig& /*config*/) {}
  virtual void OnConfigureEntryPath(std::string& /*entry*/) {}  // stays "game:\default.xex"
  virtual void OnPostSetup() {}
  virtual void OnImGuiDrawerCreated(ui::ImGuiDrawer* /*drawer*/) {}
  virtual void OnPreTeardown() {}
  virtual void OnConfigurePaths(PathConfig& /*paths*/) {}
  // Default: go on at once with a copy of the paths (the callback is dropped).
  virtual std::optional<PathConfig> OnPathsReady(const PathConfig& paths, std::function<void(PathConfig)> resume);
  virtual void OnConfigureImGuiFonts(ImFontAtlas* /*atlas*/) {}
  virtual void OnConfigureImGuiStyle(ImGuiStyle& /*style*/, ui::Style& /*runtime_style*/) {}
  virtual void OnPostInitLogging() {}
  virtual void OnPostLoadXex() {}
  virtual void OnPreLaunchModule() {}
  virtual void OnPreResumeModule(system::XThread* /*main_thread*/) {}
  virtual void OnModuleExited(system::XThread* /*main_thread*/) {}
  virtual std::unique_ptr<ui::ImmediateDrawer> CreateImmediateDrawer() { return nullptr; }
  virtual void OnWindowSizeChanged(uint32_t /*width*/, uint32_t /*height*/) {}
  virtual void OnWindowPixelSizeChanged(uint32_t /*width*/, uint32_t /*height*/) {}
  virtual bool OnCloseRequested() { return true; }
  virtual void OnWindowToggled(bool /*on*/) {}
  virtual void OnDpiScaleChanged(float /*scale*/) {}
  virtual void OnWindowEventA(ui::MonitorUpdateEvent& /*e*/) {}
  virtual void OnWindowEventB(ui::FileDropEvent& /*e*/) {}
  virtual std::unique_ptr<ui::ImGuiDialog> CreateAchievementsOverlay();
  virtual std::unique_ptr<ui::AchievementNotificationDialog> CreateAchievementNotification();
  virtual bool SetupEnvironment();
  virtual bool ConstructRuntime(const PathConfig& paths);
  virtual bool SetupPresentation();
  virtual void LaunchModule();

  // Window events.
  void OnClosing(ui::UIEvent& e) override;
  bool OnCloseRequest(ui::UIEvent& e) override;
  void OnMonitorUpdate(ui::MonitorUpdateEvent& e) override { OnWindowEventA(e); }
  void OnFileDrop(ui::FileDropEvent& e) override { OnWindowEventB(e); }
  void OnDpiChanged(ui::UISetupEvent& e) override;
  void OnResize(ui::UISetupEvent& e) override;
  void OnGotFocus(ui::UISetupEvent& /*e*/) override { OnWindowToggled(true); }
  void OnLostFocus(ui::UISetupEvent& /*e*/) override { OnWindowToggled(false); }
  // Input: key presses go to the runtime's key bindings.
  void OnKeyDown(ui::KeyEvent& e) override;

  // The resume callback: continues start-up with a path configuration on the
  // UI thread (nothing once the window is closing).
  std::function<void(PathConfig)> MakeResumeCallback();
  void SetupOverlays(ui::Presenter* presenter, ui::ImmediateDrawer* drawer);

  // The logical size for a pixel size at a DPI (0 means the default DPI),
  // rounded up.
  static uint32_t LogicalSize(uint32_t pixels, uint32_t dpi);
  // The host file that a guest entry path names inside a game folder.
  static std::filesystem::path EntryHostPath(const std::filesystem::path& game_data_root, std::string_view entry);

  const PPCImageInfo& image_info() const { return image_info_; }
  RuntimeConfig& runtime_config() { return runtime_config_; }
  ui::WindowedAppContext& context() const { return app_context(); }

 private:
  void LaunchTask();
  void ToggleOverlay(int which);
  void ModuleWatcher(system::object_ref<system::XThread> main_thread);
  bool OverlaysAllowTitleInput() const;

  PPCImageInfo image_info_;
  PathConfig paths_;
  RuntimeConfig runtime_config_;
  std::filesystem::path game_data_root_;
  std::filesystem::path user_data_root_;
  std::filesystem::path update_data_root_;
  std::filesystem::path cache_root_;
  std::filesystem::path metadata_root_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<ui::Window> window_;
  std::thread module_watcher_;
  // Set by OnClosing on the UI thread, read by the module watcher.
  std::atomic<bool> closing_{false};
  // Set by the module watcher once the title's main thread has ended.
  std::atomic<bool> module_exited_{false};
  std::unique_ptr<ui::ImmediateDrawer> immediate_drawer_;
  std::unique_ptr<ui::ImGuiDrawer> imgui_drawer_;
  std::shared_ptr<LogCaptureSink> log_capture_;
  std::unique_ptr<ui::ImGuiDialog> debug_overlay_;
  std::unique_ptr<ui::ImGuiDialog> console_overlay_;
  std::unique_ptr<ui::ImGuiDialog> settings_overlay_;
  std::unique_ptr<ui::ImGuiDialog> achievements_overlay_;
  std::shared_ptr<ui::AchievementNotificationDialog> achievement_notification_;
  uint64_t achievement_callback_id_ = 0;
  std::function<ui::FrameStats()> frame_stats_;
  std::filesystem::path config_path_;
  // The change callback of the "fullscreen" setting, removed by Teardown.
  uint64_t fullscreen_callback_id_ = 0;
};

}  // namespace vantor

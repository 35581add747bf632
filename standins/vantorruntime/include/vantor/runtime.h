// The runtime object: guest memory, the function dispatcher, the file systems,
// the kernel state and the title's main thread, built from five host roots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vantor/image_info.h"
#include "vantor/runtime_config.h"
#include "vantor/system/xobject.h"

namespace vantor::memory {
class Memory;
}
namespace vantor::runtime {
class FunctionDispatcher;
}
namespace vantor::filesystem {
class VirtualFileSystem;
}
namespace vantor::ui {
class WindowedAppContext;
class Window;
class ImGuiDrawer;
}  // namespace vantor::ui
namespace vantor::audio {
class AudioSystem;
}
namespace vantor::system {
class IInputSystem;
class KernelState;
class XThread;
}  // namespace vantor::system

namespace vantor {

class Runtime {
 public:
  // Guest device names the runtime mounts.
  static constexpr const char* kGameDevice = "\\Device\\Cdrom0";
  static constexpr const char* kUpdateDevice = "\\Device\\Update";
  static constexpr const char* kCacheDevice = "\\Device\\Cache";
  static constexpr const char* kContentDevice = "\\Device\\Content";

  Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
          std::filesystem::path update_data_root, std::filesystem::path cache_root,
          std::filesystem::path metadata_root);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The window context, window and ImGui drawer the application gives the
  // runtime (not owned; any may be null).
  void set_app_context(ui::WindowedAppContext* app_context) { app_context_ = app_context; }
  void set_display_window(ui::Window* window) { display_window_ = window; }
  void set_imgui_drawer(ui::ImGuiDrawer* drawer) { imgui_drawer_ = drawer; }
  ui::WindowedAppContext* app_context() const { return app_context_; }
  ui::Window* display_window() const { return display_window_; }
  ui::ImGuiDrawer* imgui_drawer() const { return imgui_drawer_; }

  // Sets the runtime up: guest memory, the image record's functions (the
  // record is copied), the file systems over the roots ("game:" and "d:" to
  // the game data, a folder or an XDVDFS disc image; "update:"; "cache:";
  // "content:" to the user data root, read-only),
  // the kernel state with its content manager over the user data root, and
  // the graphics system taken over from config. A status of 0x40000000 or
  // more is a failure.
  system::X_STATUS Setup(const PPCImageInfo& image, RuntimeConfig config);

  // Loads the title's executable (an uncompressed or basic-compressed XEX2)
  // from a guest path such as "game:\default.xex" and makes it the executable
  // module.
  system::X_STATUS LoadXexImage(std::string_view guest_path);

  // Makes the title's main thread at the executable's entry point, suspended.
  // Answers it with one reference that the caller releases; null without an
  // executable or when the thread cannot be made.
  system::XThread* PrepareModuleLaunch();

  const std::filesystem::path& game_data_root() const { return game_data_root_; }
  const std::filesystem::path& user_data_root() const { return user_data_root_; }
  const std::filesystem::path& update_data_root() const { return update_data_root_; }
  const std::filesystem::path& cache_root() const { return cache_root_; }
  const std::filesystem::path& metadata_root() const { return metadata_root_; }

  memory::Memory* memory() const { return memory_.get(); }
  // Host address of guest address 0 (null before Setup).
  uint8_t* virtual_membase() const;
  runtime::FunctionDispatcher* function_dispatcher() const { return function_dispatcher_.get(); }
  filesystem::VirtualFileSystem* file_system() const { return file_system_.get(); }
  system::KernelState* kernel_state() const { return kernel_state_.get(); }
  system::IGraphicsSystem* graphics_system() const { return graphics_system_.get(); }
  // Made by Setup from the configuration's factories (null without one).
  system::IInputSystem* input_system() const { return input_system_.get(); }
  audio::AudioSystem* audio_system() const { return audio_system_.get(); }
  const PPCImageInfo& image_info() const { return image_info_; }

 private:
  void MountFileSystems();

  std::filesystem::path game_data_root_;
  std::filesystem::path user_data_root_;
  std::filesystem::path update_data_root_;
  std::filesystem::path cache_root_;
  std::filesystem::path metadata_root_;

  ui::WindowedAppContext* app_context_ = nullptr;
  ui::Window* display_window_ = nullptr;
  ui::ImGuiDrawer* imgui_drawer_ = nullptr;

  PPCImageInfo image_info_{};
  std::unique_ptr<memory::Memory> memory_;
  std::unique_ptr<runtime::FunctionDispatcher> function_dispatcher_;
  std::unique_ptr<filesystem::VirtualFileSystem> file_system_;
  std::unique_ptr<system::IGraphicsSystem> graphics_system_;
  std::unique_ptr<system::IInputSystem> input_system_;
  std::unique_ptr<audio::AudioSystem> audio_system_;
  std::unique_ptr<system::KernelState> kernel_state_;
};

}  // namespace vantor

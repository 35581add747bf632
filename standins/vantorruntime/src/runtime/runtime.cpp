/*
 * Builds and tears down the emulated system around one guest image. Setup creates guest memory,
 * the function dispatcher, the file system, the kernel state, then graphics, input and audio, each
 * step using pointers to earlier ones. After that LoadXexImage makes a module the executable one,
 * and PrepareModuleLaunch creates its suspended main thread. Both return failure while there is no
 * kernel state.
 */
#include "vantor/runtime.h"

#include "vantor/audio/audio_system.h"
#include "vantor/function_dispatcher.h"
#include "vantor/input/input_system.h"
#include "vantor/logging.h"
#include "vantor/memory.h"
#include "vantor/system/kernel_state.h"
#include "vantor/system/xam/content_manager.h"
#include "vantor/system/xmodule.h"
#include "vantor/system/xthread.h"
#include "vantor/vfs/devices.h"
#include "vantor/vfs/virtual_file_system.h"

namespace vantor {

namespace {

constexpr uint32_t kDefaultMainStackSize = 0x40000;

// The function-local static registers the category once, on first use, and later calls reuse the
// id.
LogCategoryId CoreCategory() {
  static const LogCategoryId id = RegisterLogCategory("core");
  return id;
}

}  // namespace

Runtime::Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
                 std::filesystem::path update_data_root, std::filesystem::path cache_root,
                 std::filesystem::path metadata_root)
    : game_data_root_(std::move(game_data_root)),
      user_data_root_(std::move(user_data_root)),
      update_data_root_(std::move(update_data_root)),
      cache_root_(std::move(cache_root)),
      metadata_root_(std::move(metadata_root)) {}

Runtime::~Runtime() {
  // Threads first (the kernel state waits for them), then what they used.
  if (kernel_state_) {
    // The kernel state holds only a raw pointer to the graphics system, so it is detached before
    // either is destroyed.
    kernel_state_->set_graphics_system(nullptr);
  }
  kernel_state_.reset();
  audio_system_.reset();
  input_system_.reset();
  if (graphics_system_) {
    graphics_system_->Shutdown();
  }
  graphics_system_.reset();
  file_system_.reset();
  // Another Runtime may have made its own dispatcher active since; only this one's entry is
  // withdrawn.
  if (function_dispatcher_ && runtime::FunctionDispatcher::Active() == function_dispatcher_.get()) {
    runtime::FunctionDispatcher::SetActive(nullptr);
  }
  // The dispatcher keeps a raw pointer to the guest memory, so it goes before memory_.
  function_dispatcher_.reset();
  memory_.reset();
}

// Null until Setup has created the guest memory, and again after a failed reservation.
uint8_t* Runtime::virtual_membase() const { return memory_ ? memory_->virtual_membase() : nullptr; }

system::X_STATUS Runtime::Setup(const PPCImageInfo& image, RuntimeConfig config) {
  auto* logger = GetLoggerRaw(CoreCategory());
  // memory_ doubles as the mark that Setup has run. A failed reservation resets it, so Setup may
  // be tried again; after a later failure it stays set, a second call is refused, and the parts
  // already built remain until destruction.
  if (memory_) {
    return system::X_STATUS_UNSUCCESSFUL;  // set up once
  }
  image_info_ = image;
  memory_ = std::make_unique<memory::Memory>();
  if (!memory_->Initialize()) {
    if (logger) logger->error("Guest memory could not be reserved");
    memory_.reset();
    return system::X_STATUS_NO_MEMORY;
  }
  function_dispatcher_ = std::make_unique<runtime::FunctionDispatcher>(memory_.get());
  runtime::FunctionDispatcher::SetActive(function_dispatcher_.get());
  // An image without mappings is accepted here, whereas RegisterImage itself would return false
  // for it.
  if (image.func_mappings && !function_dispatcher_->RegisterImage(image)) {
    if (logger) logger->error("The image record's functions could not be bound");
    return system::X_STATUS_UNSUCCESSFUL;
  }
  file_system_ = std::make_unique<filesystem::VirtualFileSystem>();
  MountFileSystems();
  kernel_state_ = std::make_unique<system::KernelState>(memory_.get(), function_dispatcher_.get());
  kernel_state_->set_file_system(file_system_.get());
  if (!user_data_root_.empty()) {
    kernel_state_->set_content_manager(
        std::make_unique<system::xam::ContentManager>(kernel_state_.get(), user_data_root_));
  }
  // Runs with the file system and any content manager in place, but before graphics, input and
  // audio exist.
  if (config.kernel_initializer) config.kernel_initializer(this, kernel_state_.get());
  // The application's graphics system, else the plug-in it names (the
  // frame normally loads that itself before it hands the record over).
  graphics_system_ = std::move(config.graphics_system);
  if (!graphics_system_ && !config.gpu_plugin.empty()) {
    graphics_system_ = system::LoadGpuPlugin(config.gpu_plugin, "");
  }
  if (graphics_system_) {
    // A graphics failure ends Setup with the system's own status, unlike an input failure, which
    // only logs a warning.
    const uint32_t status = graphics_system_->Setup(this, kernel_state_.get());
    if (!system::XSucceeded(status)) {
      if (logger) logger->error("The graphics system could not be set up: {:08X}", status);
      graphics_system_.reset();
      return status;
    }
  }
  // Passes null when neither the application nor a plug-in supplied a graphics system.
  kernel_state_->set_graphics_system(graphics_system_.get());
  if (config.input_factory) {
    input_system_ = config.input_factory(config.tool_mode);
    // Setup() stands before the logger test in the condition, so input is initialised even when
    // there is no logger. The object is kept when that fails.
    if (input_system_ && !system::XSucceeded(input_system_->Setup()) && logger) {
      logger->warn("The input system could not be set up; the title reads no input");
    }
  }
  if (config.audio_factory) audio_system_ = config.audio_factory(function_dispatcher_.get());
  return system::X_STATUS_SUCCESS;
}

// Every root is optional, and an empty path mounts nothing. A device is registered, and its guest
// names linked, only after Initialize succeeds; otherwise the unique_ptr destroys it and the names
// stay unlinked. Needs file_system_ to exist already.
void Runtime::MountFileSystems() {
  auto* logger = GetLoggerRaw(CoreCategory());
  std::error_code error;
  if (!game_data_root_.empty()) {
    std::unique_ptr<filesystem::Device> device;
    // A regular file is taken as a disc image, anything else as a host directory. With the
    // error_code overload a missing path yields false instead of throwing, so it reaches
    // Initialize and is reported there.
    if (std::filesystem::is_regular_file(game_data_root_, error)) {
      device = std::make_unique<filesystem::DiscImageDevice>(kGameDevice, game_data_root_);
    } else {
      device = std::make_unique<filesystem::HostPathDevice>(kGameDevice, game_data_root_, true);
    }
    if (device->Initialize()) {
      file_system_->RegisterDevice(std::move(device));
      // Both names lead to the same device, so a title may open its data through either.
      file_system_->RegisterSymbolicLink("game:", kGameDevice);
      file_system_->RegisterSymbolicLink("d:", kGameDevice);
    } else if (logger) {
      logger->error("The game data at {} cannot be read", game_data_root_.string());
    }
  }
  if (!update_data_root_.empty()) {
    auto device = std::make_unique<filesystem::HostPathDevice>(kUpdateDevice, update_data_root_, true);
    if (device->Initialize()) {
      file_system_->RegisterDevice(std::move(device));
      file_system_->RegisterSymbolicLink("update:", kUpdateDevice);
    }
  }
  if (!user_data_root_.empty()) {
    // The content tree as the console's content partition holds it:
    // <profile>\<title id>\<content type>\<item>\, read by the title only.
    auto device = std::make_unique<filesystem::HostPathDevice>(kContentDevice, user_data_root_, true, true);
    if (device->Initialize()) {
      file_system_->RegisterDevice(std::move(device));
      file_system_->RegisterSymbolicLink("content:", kContentDevice);
    }
  }
  if (!cache_root_.empty()) {
    auto device = std::make_unique<filesystem::HostPathDevice>(kCacheDevice, cache_root_, false, true);
    if (device->Initialize()) {
      file_system_->RegisterDevice(std::move(device));
      file_system_->RegisterSymbolicLink("cache:", kCacheDevice);
    }
  }
}

system::X_STATUS Runtime::LoadXexImage(std::string_view guest_path) {
  if (!kernel_state_) {
    return system::X_STATUS_UNSUCCESSFUL;
  }
  system::object_ref<system::UserModule> module(new system::UserModule(kernel_state_.get(), std::string(guest_path)));
  const system::X_STATUS status = module->LoadFromFile(guest_path);
  if (!system::XSucceeded(status)) {
    if (auto* logger = GetLoggerRaw(CoreCategory())) {
      logger->error("Failed to load {}: {:08X}", guest_path, status);
    }
    return status;
  }
  // Set only once loading has succeeded; on failure the function returns earlier and the current
  // executable module is left as it was.
  module->set_load_count(1);
  kernel_state_->SetExecutableModule(std::move(module));
  return system::X_STATUS_SUCCESS;
}

// Returns a suspended thread that the caller must resume and later release, or null if there is no
// executable module, it has no entry point, or thread creation fails.
system::XThread* Runtime::PrepareModuleLaunch() {
  if (!kernel_state_) return nullptr;
  system::object_ref<system::UserModule> module = kernel_state_->GetExecutableModule();
  if (!module || !module->entry_point()) {
    return nullptr;
  }
  // A module that states no stack size gets 0x40000 bytes, which is 256 KiB.
  const uint32_t stack_size = module->stack_size() ? module->stack_size() : kDefaultMainStackSize;
  auto* thread = new system::XThread(kernel_state_.get(), stack_size, 0, module->entry_point(), 0,
                                     system::kThreadCreateSuspended, true, true, kernel_state_->title_process());
  thread->set_name("Main XThread");
  if (!system::XSucceeded(thread->Create())) {
    // Drops the creation reference, since no caller will receive the thread.
    thread->Release();
    return nullptr;
  }
  return thread;  // the creation reference goes to the caller
}

}  // namespace vantor

// The runtime's own graphics plug-in: a software presenter for the window and
// the overlays. It records what the title asks of the graphics processor and
// answers without emulating it.
#include <atomic>
#include <system_error>

#include "vantor/flags.h"
#include "vantor/logging.h"
#include "vantor/system/graphics_system.h"
#include "vantor/ui/raster_drawer.h"

namespace vantor::system {
namespace {

spdlog::logger* GpuLog() { return GetLoggerRaw(RegisterLogCategory("gpu")); }

// Stands in where a graphics plug-in is expected: calls from the title are logged or stored, and
// only the presenter and its drawer factory do real work. Log calls test for null first, since the
// category may have no logger.
class PresenterGraphicsSystem final : public IGraphicsSystem {
 public:
  uint32_t SetupPresentation(ui::WindowedAppContext* app_context) override {
    // Without an application context there is no window to draw to, so presenter_ stays null and
    // the getters below return null as well.
    if (!app_context) return kStatusUnsuccessful;
    presenter_ = std::make_unique<ui::SoftwarePresenter>(app_context);
    return kStatusSuccess;
  }
  uint32_t Setup(Runtime* runtime, KernelState* kernel_state) override {
    runtime_ = runtime;
    kernel_state_ = kernel_state;
    // Where an emulating plug-in creates its device: on this adapter index.
    if (auto* log = GpuLog()) {
      log->info("Graphics processor on Direct3D 12 adapter {} (-1 is automatic); not emulated",
                FLAGS_d3d12_adapter_storage_());
    }
    return kStatusSuccess;
  }
  uint32_t Shutdown() override { return kStatusSuccess; }
  ui::Presenter* GetPresenter() override { return presenter_.get(); }
  // Offered only together with a presenter. The factory is a member, so the pointer is valid only
  // while this object lives.
  ui::ImmediateDrawerFactory* GetDrawerFactory() override { return presenter_ ? &drawer_factory_ : nullptr; }
  void SetInterruptCallback(uint32_t callback, uint32_t user_data) override {
    interrupt_callback_ = callback;
    interrupt_user_data_ = user_data;
    if (auto* log = GpuLog()) log->info("Graphics interrupt callback {:08X} ({:08X}) kept; no interrupts are raised", callback, user_data);
  }
  void InitializeRingBuffer(uint32_t buffer_address, uint32_t size_log2) override {
    // The atomic exchange lets just the first call log, even if several threads arrive together.
    if (!ring_warned_.exchange(true)) {
      if (auto* log = GpuLog()) log->warn("Ring buffer at {:08X} (2^{}) ignored: the graphics processor is not emulated", buffer_address, size_log2);
    }
  }
  void EnableReadPointerWriteBack(uint32_t address, uint32_t block_size_log2) override {
    if (auto* log = GpuLog()) log->debug("Read-pointer write-back {:08X} (2^{}) ignored", address, block_size_log2);
  }
  void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id, bool) override {
    std::error_code ec;
    // The error_code overload reports failure without throwing, so a cache folder that cannot be
    // created does not stop the title.
    std::filesystem::create_directories(cache_root / "shaders", ec);
    if (auto* log = GpuLog()) log->info("Shader storage for title {:08X} has nothing to store", title_id);
  }
  void ClearCaches() override {}

 private:
  std::unique_ptr<ui::SoftwarePresenter> presenter_;
  ui::RasterImmediateDrawerFactory drawer_factory_;
  Runtime* runtime_ = nullptr;
  KernelState* kernel_state_ = nullptr;
  uint32_t interrupt_callback_ = 0;
  uint32_t interrupt_user_data_ = 0;
  std::atomic<bool> ring_warned_{false};
};

}  // namespace

// The name must match exactly, including case. The backend does not affect the choice and appears
// only in the error message. Any other name gives null, which the caller has to handle.
std::unique_ptr<IGraphicsSystem> LoadGpuPlugin(std::string_view name, std::string_view backend) {
  if (name == "xenos") return std::make_unique<PresenterGraphicsSystem>();
  if (auto* log = GpuLog()) log->error("GPU plugin '{}' (backend '{}') is not available", name, backend);
  return nullptr;
}

}  // namespace vantor::system

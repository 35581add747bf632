// The runtime's graphics-system plug-in slot: the object that stands for the
// console's graphics processor. The runtime's own plug-in and the program's
// native renderer each provide one. Every operation has a do-nothing default,
// so a plug-in overrides only what it serves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace vantor {
class Runtime;
}

namespace vantor::ui {
class ImmediateDrawerFactory;
class Presenter;
class WindowedAppContext;
}  // namespace vantor::ui

namespace vantor::system {

class KernelState;

inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusUnsuccessful = 0xC0000001u;

// Statuses are guest NTSTATUS values: 0x40000000 and above are failures.
class IGraphicsSystem {
 public:
  virtual ~IGraphicsSystem() = default;
  IGraphicsSystem(const IGraphicsSystem&) = delete;
  IGraphicsSystem& operator=(const IGraphicsSystem&) = delete;

  virtual uint32_t SetupPresentation(ui::WindowedAppContext* /*app_context*/) { return kStatusSuccess; }
  virtual uint32_t Setup(Runtime* /*runtime*/, KernelState* /*kernel_state*/) { return kStatusSuccess; }
  virtual uint32_t Shutdown() { return kStatusSuccess; }
  // The presenter of the window, or null when the plug-in presents nothing.
  virtual ui::Presenter* GetPresenter() { return nullptr; }
  virtual ui::ImmediateDrawerFactory* GetDrawerFactory() { return nullptr; }
  virtual void SetInterruptCallback(uint32_t /*callback*/, uint32_t /*user_data*/) {}
  virtual void InitializeRingBuffer(uint32_t /*buffer_address*/, uint32_t /*size_log2*/) {}
  virtual void EnableReadPointerWriteBack(uint32_t /*address*/, uint32_t /*block_size_log2*/) {}
  virtual void InitializeShaderStorage(const std::filesystem::path& /*cache_root*/, uint32_t /*title_id*/,
                                       bool /*blocking*/) {}
  virtual void ClearCaches() {}

 protected:
  IGraphicsSystem() = default;
};

// Loads a graphics plug-in by name; `backend` names a preferred host API
// ("any" for the plug-in's choice). The runtime's own plug-in is "xenos": a
// plain presenter that shows the window and the overlays and emulates no
// console graphics processor. Null (and an error line on "gpu") for a name
// that is not available.
std::unique_ptr<IGraphicsSystem> LoadGpuPlugin(std::string_view name, std::string_view backend);

}  // namespace vantor::system

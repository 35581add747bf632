#pragma once
// The native renderer's graphics-system plug-in, installed in the runtime
// configuration in place of the emulated graphics processor. It emulates no
// graphics processor: it fences the guest graphics-register range, refuses the
// title's command-processor set-up, may start the watchdog, and takes over the
// one interrupt registration the title makes while it creates its device,
// after proving the caller. Every uncovered request stops the process (86).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantor/system/graphics_system.h"

struct PPCContext;

namespace gpu::host {

struct ReviewedValues;

class GraphicsSystem : public vantor::system::IGraphicsSystem {
 public:
  explicit GraphicsSystem(const ReviewedValues& reviewed);
  ~GraphicsSystem() override;

  std::uint32_t SetupPresentation(vantor::ui::WindowedAppContext* app_context) override;
  std::uint32_t Setup(vantor::Runtime* runtime, vantor::system::KernelState* kernel_state) override;
  void SetInterruptCallback(std::uint32_t callback, std::uint32_t user_data) override;
  void InitializeRingBuffer(std::uint32_t buffer_address, std::uint32_t size_log2) override;
  void EnableReadPointerWriteBack(std::uint32_t address, std::uint32_t block_size_log2) override;
  void InitializeShaderStorage(const std::filesystem::path& cache_root, std::uint32_t title_id,
                               bool blocking) override;

  const ReviewedValues& reviewed() const { return reviewed_; }
  vantor::Runtime* runtime() const { return runtime_; }
  vantor::system::KernelState* kernel_state() const { return kernel_state_; }

  // The retained registration (under the registration lock).
  std::uint32_t callback = 0;
  std::uint32_t user_data = 0;
  std::uint32_t registered_thread = 0;
  std::uint32_t registered_cpu = 0;
  std::array<std::uint8_t, 184> code{};
  bool retained = false;

 private:
  const ReviewedValues& reviewed_;
  vantor::Runtime* runtime_ = nullptr;
  vantor::system::KernelState* kernel_state_ = nullptr;
};

std::unique_ptr<vantor::system::IGraphicsSystem> CreateGraphicsSystem();
std::unique_ptr<vantor::system::IGraphicsSystem> CreateGraphicsSystem(const ReviewedValues& reviewed);

// Returns only when the interrupt registration about to be made is acceptable.
void CheckInterruptRegistration(PPCContext& ctx);
// The retained registration as JSON, empty without one.
std::string DescribeRegistration();
vantor::system::KernelState* RetainedKernelState();
// The runtime the installed graphics system was set up with; null before.
vantor::Runtime* InstalledRuntime();
// Tests: the kernel state RetainedKernelState answers (null: the graphics system's).
void RetainKernelStateForTest(vantor::system::KernelState* kernel_state);
bool IsReviewedRegistration(std::uint32_t device);

std::uint32_t OnGpuRegisterRead(void* context, std::uint32_t address);
void OnGpuRegisterWrite(void* context, std::uint32_t address, std::uint32_t value);

// The watchdog: the seconds it is started with, or none. The variable's text
// (absent when unset) and the bootstrap mode decide.
std::optional<std::uint32_t> WatchdogSeconds(const std::optional<std::string>& variable, bool bootstrap);
[[noreturn]] void RunWatchdog(std::uint32_t seconds);
void SleepSeconds(std::int64_t seconds);

// The crash-dump filter and the heap watch of the renderer diagnostics; each
// acts only when its environment switch is on.
void InstallOptionalDiagnostics();

}  // namespace gpu::host

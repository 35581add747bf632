#include "gpu/host/graphics_system.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "gpu/diagnostics/crash_dump.h"
#include "gpu/diagnostics/heap_watch.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/journal.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/host/reviewed_values.h"
#include "gpu/host/stop.h"
#include "gpu/title_constants.h"
#include "platform/environment.h"
#include "vantor/memory.h"
#include "vantor/ppc_context.h"
#include "vantor/runtime.h"
#include "vantor/system/xthread.h"
#include "vantor/thread.h"
#include "vantor/thread_state.h"

namespace gpu::host {
namespace {

std::atomic<GraphicsSystem*> instance{nullptr};

constexpr int kUncovered = 86;

void HostSetup(std::string_view name) {
  std::lock_guard lock(JournalMutex());
  RecordEvent("host-setup", name, nullptr, 0, 0);
  RecordModules();
}

bool ReviewedSignature(const GraphicsSystem& system, const PPCContext& ctx) {
  const auto* state = vantor::runtime::ThreadState::Get();
  const auto* thread = vantor::system::XThread::GetCurrentThread();
  const ReviewedValues& reviewed = system.reviewed();
  return state != nullptr && thread != nullptr && state->thread_id() == reviewed.main_thread &&
         thread->active_cpu() == reviewed.main_cpu && static_cast<std::uint32_t>(ctx.lr) == reviewed.interrupt_lr &&
         ctx.r3.u32 == reviewed.interrupt_callback;
}

vantor::memory::Memory* RuntimeMemory(const GraphicsSystem& system) {
  return system.runtime() != nullptr ? system.runtime()->memory() : nullptr;
}

}  // namespace

GraphicsSystem::GraphicsSystem(const ReviewedValues& reviewed) : reviewed_(reviewed) {}

GraphicsSystem::~GraphicsSystem() {
  GraphicsSystem* self = this;
  instance.compare_exchange_strong(self, nullptr);
}

std::unique_ptr<vantor::system::IGraphicsSystem> CreateGraphicsSystem() { return CreateGraphicsSystem(Reviewed()); }

std::unique_ptr<vantor::system::IGraphicsSystem> CreateGraphicsSystem(const ReviewedValues& reviewed) {
  auto system = std::make_unique<GraphicsSystem>(reviewed);
  instance.store(system.get());
  return system;
}

std::uint32_t GraphicsSystem::SetupPresentation(vantor::ui::WindowedAppContext* /*app_context*/) {
  HostSetup("presentation-absent");
  return 0;
}

std::uint32_t GraphicsSystem::Setup(vantor::Runtime* runtime, vantor::system::KernelState* kernel_state) {
  runtime_ = runtime;
  kernel_state_ = kernel_state;
  vantor::memory::Memory* memory = RuntimeMemory(*this);
  if (memory == nullptr ||
      !memory->AddVirtualMappedRange(title::kGpuRegisterBase, title::kGpuRegisterMask, title::kGpuRegisterSize, this,
                                     &OnGpuRegisterRead, &OnGpuRegisterWrite)) {
    StopProcess("mmio-guard-install-failed", nullptr, 0, 0, 88);
  }
  HostSetup("gpu-mmio-guard-installed-no-cp-no-vblank");
  const auto seconds = WatchdogSeconds(quenmark::platform::GetEnvironmentVariable("VANTOR_NATIVE_WATCHDOG_SECONDS"),
                                       FLAGS_native_renderer_bootstrap_storage_());
  if (seconds) std::thread([s = *seconds] { RunWatchdog(s); }).detach();
  return 0;
}

void GraphicsSystem::SetInterruptCallback(std::uint32_t callback_address, std::uint32_t data) {
  PPCContext* ctx = CurrentGuestContext();
  if (ctx == nullptr) StopProcess("SetInterruptCallback", nullptr, callback_address, data, kUncovered);
  CheckInterruptRegistration(*ctx);
  if (ctx->r3.u32 != callback_address || ctx->r4.u32 != data) {
    StopProcess("SetInterruptCallback-marshalled-argument-mismatch", ctx, callback_address, data, kUncovered);
  }
  std::array<std::uint8_t, 184> bytes{};
  const auto* state = vantor::runtime::ThreadState::Get();
  if (callback_address > 0xFFFFFF48u ||
      !ReadGuestMemory(state != nullptr ? state->memory() : nullptr, callback_address, bytes.data(), bytes.size()) ||
      bytes != reviewed_.interrupt_code) {
    StopProcess("VdSetGraphicsInterruptCallback-code-variant", ctx, 0, 0, kUncovered);
  }
  {
    std::unique_lock lock(RegistrationLock());
    if (!PublishedDispatcher() || retained || data != EngineInitFacts().device) {
      lock.unlock();
      StopProcess("SetInterruptCallback-owner-changed-before-commit", ctx, 0, 0, kUncovered);
    }
    callback = callback_address;
    user_data = data;
    registered_thread = state->thread_id();
    registered_cpu = vantor::system::XThread::GetCurrentThread()->active_cpu();
    code = bytes;
    retained = true;
  }
  const std::string description = DescribeRegistration();
  std::lock_guard lock(JournalMutex());
  RecordEvent("native-interrupt-register-owned", "SDK-void-service-own-registration", ctx, callback_address, data);
  RecordJournalLocked("native-interrupt-registration", "\"evidence\":" + description);
}

void GraphicsSystem::InitializeRingBuffer(std::uint32_t buffer_address, std::uint32_t size_log2) {
  StopProcess("InitializeRingBuffer", CurrentGuestContext(), buffer_address, size_log2, kUncovered);
}

void GraphicsSystem::EnableReadPointerWriteBack(std::uint32_t address, std::uint32_t block_size_log2) {
  StopProcess("EnableReadPointerWriteBack", CurrentGuestContext(), address, block_size_log2, kUncovered);
}

void GraphicsSystem::InitializeShaderStorage(const std::filesystem::path& /*cache_root*/, std::uint32_t /*title_id*/,
                                             bool /*blocking*/) {
  std::lock_guard lock(JournalMutex());
  RecordEvent("host-setup", "shader-storage-absent", nullptr, 0, 0);
}

void CheckInterruptRegistration(PPCContext& ctx) {
  GraphicsSystem* system = instance.load();
  if (system == nullptr) StopProcess("VdSetGraphicsInterruptCallback-no-owner", &ctx, 0, 0, kUncovered);
  if (!ReviewedSignature(*system, ctx)) {
    StopProcess("VdSetGraphicsInterruptCallback-outside-reviewed-signature", &ctx, 0, 0, kUncovered);
  }
  const auto* state = vantor::runtime::ThreadState::Get();
  bool contracted = false;
  {
    std::lock_guard lock(RegistrationLock());
    contracted = PublishedDispatcher() && !system->retained && ctx.r4.u32 == EngineInitFacts().device &&
                 system->runtime() != nullptr && system->kernel_state() != nullptr &&
                 state->memory() == RuntimeMemory(*system);
  }
  if (!contracted) StopProcess("VdSetGraphicsInterruptCallback-owner-or-state-uncontracted", &ctx, 0, 0, kUncovered);
}

std::string DescribeRegistration() {
  GraphicsSystem* system = instance.load();
  if (system == nullptr) return {};
  std::lock_guard lock(RegistrationLock());
  if (!system->retained) return {};
  std::string hex;
  hex.reserve(368);
  for (const std::uint8_t byte : system->code) hex += fmt::format("{:02x}", byte);
  return fmt::format(R"({{"callback":{},"user_data":{},"registered_guest_thread":{},"registered_cpu":{},)"
                     R"("dispatcher_retained":true,"kernel_state_retained":true,"owned_code_bytes":184,"code_hex":"{}",)"
                     R"("callback_invoked":false,"dispatch_implemented":false,"vblank_implemented":false,)"
                     R"("async_scope":"registration-until-next-diagnostic-guard-only"}})",
                     system->callback, system->user_data, system->registered_thread, system->registered_cpu, hex);
}

namespace {
std::atomic<vantor::system::KernelState*> kernel_state_for_test{nullptr};
}  // namespace

void RetainKernelStateForTest(vantor::system::KernelState* kernel_state) { kernel_state_for_test.store(kernel_state); }

vantor::Runtime* InstalledRuntime() {
  GraphicsSystem* system = instance.load();
  return system != nullptr ? system->runtime() : nullptr;
}

vantor::system::KernelState* RetainedKernelState() {
  if (auto* kernel_state = kernel_state_for_test.load()) return kernel_state;
  GraphicsSystem* system = instance.load();
  return system != nullptr ? system->kernel_state() : nullptr;
}

bool IsReviewedRegistration(std::uint32_t device) {
  GraphicsSystem* system = instance.load();
  if (system == nullptr) return false;
  const ReviewedValues& reviewed = system->reviewed();
  std::lock_guard lock(RegistrationLock());
  const EngineFacts& facts = EngineInitFacts();
  return PublishedDispatcher() && system->retained && device == facts.device &&
         facts.guest_thread == reviewed.main_thread && facts.cpu == reviewed.main_cpu &&
         system->callback == reviewed.interrupt_callback && system->user_data == device &&
         system->registered_thread == reviewed.main_thread && system->registered_cpu == reviewed.main_cpu &&
         system->code == reviewed.interrupt_code && system->runtime() != nullptr && system->kernel_state() != nullptr;
}

std::uint32_t OnGpuRegisterRead(void* /*context*/, std::uint32_t address) {
  StopProcess("gpu-mmio-read", CurrentGuestContext(), address, 0, kUncovered);
}

void OnGpuRegisterWrite(void* /*context*/, std::uint32_t address, std::uint32_t value) {
  StopProcess("gpu-mmio-write-or-submission", CurrentGuestContext(), address, value, kUncovered);
}

std::optional<std::uint32_t> WatchdogSeconds(const std::optional<std::string>& variable, bool bootstrap) {
  if (variable && *variable == "0") return std::nullopt;
  if (variable && !variable->empty()) {
    const long long value = std::strtoll(variable->c_str(), nullptr, 10);
    if (value > 0) return static_cast<std::uint32_t>(std::min<long long>(value, 600));
  }
  if (bootstrap) return 30u;
  return std::nullopt;
}

void SleepSeconds(std::int64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  Clock::time_point deadline = now;
  if (seconds > 0) {
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    deadline = seconds >= limit ? Clock::time_point::max() : now + std::chrono::seconds(seconds);
  }
  for (auto current = Clock::now(); current < deadline; current = Clock::now()) {
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - current);
    remaining = std::min<std::chrono::milliseconds>(remaining, std::chrono::hours(24));
    std::this_thread::sleep_for(remaining);
  }
}

void RunWatchdog(std::uint32_t seconds) {
  SleepSeconds(seconds);
  const std::string reason = fmt::format("watchdog-{}s-no-checkpoint", seconds);
  if (gpu::RequestStop(reason, 87)) {
    for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  StopProcess(reason, nullptr, 0, 0, 87);
}

void InstallOptionalDiagnostics() {
  // The crash dump's filter first, then the heap watch: its fault handler is
  // the runtime exception facility's first, ahead of the guest crash capture,
  // and faults nobody there takes reach the filter.
  gpu::InstallCrashDump();
  gpu::StartHeapWatch();
}

}  // namespace gpu::host

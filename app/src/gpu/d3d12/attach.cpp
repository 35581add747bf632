// Slots 14 and 15: binding the backend to the game window. Attach makes the
// present objects once per backend and a swap chain for the window; Detach
// waits for the GPU and lets go of the swap chain, the slots and the output
// targets (the present objects stay until the backend is released).

#include <fmt/format.h>

#include <cmath>

#include "gpu/d3d12/builtin_shaders.h"
#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"
#include "platform/clock.h"
#include "platform/window.h"

namespace gpu::d3d12 {
namespace {

// A pause follows each failed try but the last, so 40 tries include at most 39 pauses.
constexpr std::uint32_t kSwapChainAttempts = 40;
constexpr std::uint32_t kPresentHeapViews = 16;

// Returns false so that a caller can fill the report and fail in one statement. The reason is
// inserted without escaping and must stay free of quotes and backslashes.
bool AttachRefusal(std::string& report, const char* reason, std::uint32_t hresult) {
  report = fmt::format(R"({{"attached":false,"reason":"{}","hresult":{}}})", reason, hresult);
  return false;
}

// The present root signature, pipeline and the two heaps, each made when missing.
bool EnsurePresentObjects(State& s, const char*& reason, std::uint32_t& hresult) {
  // Each object is tested separately, so those made before a failure stay in State and the next
  // Attach continues from the missing one. On failure, reason names the step that stopped.
  ID3D12Device* d3d = s.device->d3d12Device();
  if (!s.present_root) {
    // One shader resource view at register t0. The range and the parameters are referenced by
    // pointer, so they must live until MakeRootSignature returns.
    const D3D12_DESCRIPTOR_RANGE slot{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
    D3D12_ROOT_PARAMETER parameters[3]{};
    parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameters[0].DescriptorTable = {1, &slot};
    parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
    parameters[1].Descriptor = {0, 0};
    parameters[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    // Eight 32-bit values at register b1, next to the constant buffer at b0. In root signature
    // space the table costs 1 DWORD, the buffer address 2 and these 8, so 11 of the 64 allowed.
    parameters[2].Constants = {1, 0, 8};
    for (auto& parameter : parameters) parameter.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
    // Without the input assembler flag, a pipeline using this signature cannot declare an input
    // layout, so the vertex shader has to work without vertex buffer inputs.
    const D3D12_ROOT_SIGNATURE_DESC desc{3, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
    if (const HRESULT hr = s.MakeRootSignature(desc, s.present_root); FAILED(hr)) {
      // Leaves the member empty so that the test above tries again on the next Attach.
      s.present_root.Reset();
      reason = "native-present-root";
      hresult = Unsigned(hr);
      return false;
    }
  }
  if (!s.present_pipeline) {
    ID3D12PipelineState* pipeline =
        s.EffectPipeline("present_vs", "present_ps", DXGI_FORMAT_B8G8R8A8_UNORM, hresult);
    if (pipeline == nullptr) {
      reason = "native-present-pipeline";
      return false;
    }
    // Takes a separate reference for State before Adopt wraps the raw pointer, so that releasing
    // present_pipeline later gives back this reference and no other.
    pipeline->AddRef();
    s.present_pipeline = Com<ID3D12PipelineState>::Adopt(pipeline);
  }
  // Descriptor tables can only point into a shader-visible heap, hence the flag here; render
  // target heaps cannot have it, so the one below goes without.
  if (!s.present_heap) {
    const D3D12_DESCRIPTOR_HEAP_DESC desc{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kPresentHeapViews,
                                          D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    if (const HRESULT hr = d3d->CreateDescriptorHeap(&desc, IID_PPV_ARGS(s.present_heap.Put())); FAILED(hr)) {
      reason = "native-present-heap";
      hresult = Unsigned(hr);
      return false;
    }
  }
  if (!s.effect_rtv_heap) {
    const D3D12_DESCRIPTOR_HEAP_DESC desc{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, kOutputTargets,
                                          D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
    if (const HRESULT hr = d3d->CreateDescriptorHeap(&desc, IID_PPV_ARGS(s.effect_rtv_heap.Put())); FAILED(hr)) {
      reason = "native-present-effect-heap";
      hresult = Unsigned(hr);
      return false;
    }
  }
  return true;
}

}  // namespace

// The GPU must have finished with these objects first, which Detach ensures by waiting. The views
// go before the swap chain, whose buffers they refer to. The result counts only slots that held a
// texture, though every slot is reset.
std::uint32_t State::DropSwapChain() {
  swap_chain_views.Reset();
  swap_chain.reset();
  window = 0;
  std::uint32_t released = 0;
  for (StageSlot& slot : stage_slots) {
    released += slot.texture ? 1 : 0;
    slot = StageSlot{};
  }
  ReleaseOutputTargets();
  return released;
}

// Checks come first, then the options are stored, the present objects ensured and the swap chain
// made and given its views. The stored options and finished present objects remain after a later
// failure, but no swap chain or window does, so Attach can be called again.
bool Backend::Attach(const quenmark::platform::NativeWindow& window, std::string& report,
                     const PresentOptions& options) {
  State& s = *state_;
  if (!s.MayRecord()) return AttachRefusal(report, "native-attach-owner-or-state", kEFail);
  // One swap chain at a time: the old one has to be dropped, as Detach does, before another window
  // is accepted.
  if (window.valid != 1 || window.window == 0 || s.swap_chain) {
    return AttachRefusal(report, "native-attach-window-or-duplicate", kEFail);
  }
  if ((options.buffers != 2 && options.buffers != 3) || options.max_frame_latency < 1 ||
      options.max_frame_latency > 3) {
    return AttachRefusal(report, "native-attach-present-mode", kEFail);
  }
  s.swap_vsync = options.vsync;
  s.swap_tearing = options.allow_tearing;
  s.swap_buffers = options.buffers;
  s.swap_latency = options.max_frame_latency;
  s.present_options = options;
  s.BuildBrightness(options.brightness);

  const char* reason = "";
  std::uint32_t hresult = 0;
  if (!EnsurePresentObjects(s, reason, hresult)) return AttachRefusal(report, reason, hresult);

  zuzir::D3D12SwapChainDescription description;
  description.window = reinterpret_cast<HWND>(window.window);
  description.format = 24;
  description.bufferCount = s.swap_buffers;
  description.flags = 0;
  description.maxFrameLatency = s.swap_latency;
  std::unique_ptr<zuzir::D3D12RenderSwapChain> swap_chain;
  // The attempt count is declared outside the loop because the success report uses it: 1 means the
  // first try worked.
  std::uint32_t attempts = 0, first_failure = 0;
  for (attempts = 1; attempts <= kSwapChainAttempts; ++attempts) {
    swap_chain = s.queue->createSwapChain(description);
    // An object whose inner swap chain is null counts as a failure too, and is dropped before the
    // next try.
    if (swap_chain && swap_chain->d3d12SwapChain() != nullptr) break;
    swap_chain.reset();
    const std::uint32_t result = Unsigned(zuzir::LastSwapChainResult());
    // Tested before the pause, so the final failure is reported at once, with its own result
    // rather than the first one.
    if (attempts == kSwapChainAttempts) {
      report = fmt::format(R"({{"attached":false,"reason":"native-swapchain-create","hresult":{},"attempts":{}}})",
                           result, attempts);
      return false;
    }
    // Kept even when a later try succeeds, and reported as create_hresult; 0 there means that no
    // failing result was noted.
    if (first_failure == 0) first_failure = result;
    // A twentieth of the counter's ticks per second is 50 ms, so the pauses add up to about two
    // seconds at most before Attach gives up.
    quenmark::platform::PreciseSleep(quenmark::platform::CounterFrequency() / 20);
  }
  // State receives the swap chain only once it is complete, so the retry loop never leaves a
  // partial one behind.
  s.swap_chain = std::move(swap_chain);
  s.window = window.window;
  s.swap_chain->setVsync(s.swap_vsync);
  if (!s.EnsureSwapChainViews(hresult)) {
    // Undoes the assignments above; a swap chain left in State would make the next Attach refuse
    // as a duplicate.
    s.swap_chain_views.Reset();
    s.swap_chain.reset();
    s.window = 0;
    return AttachRefusal(report, "native-swapchain-views", hresult);
  }
  // Reads back what was really created, so size, buffers and flags may differ from the request.
  // That is why tearing_allowed, taken from the flags, stands beside tearing_option, which was
  // asked for.
  DXGI_SWAP_CHAIN_DESC1 desc{};
  s.swap_chain->d3d12SwapChain()->GetDesc1(&desc);
  report = fmt::format(
      R"({{"attached":true,"window":{},"size":[{},{}],"format":{},"buffers":{},"swap_effect":{},"flags":{},)"
      R"("tearing_allowed":{},"waitable":{},"vsync":{},"tearing_option":{},"max_frame_latency":{},"brightness":{},)"
      R"("effect":{},"post_effect":{},"attempts":{},"create_hresult":{}}})",
      static_cast<std::uint64_t>(window.window), desc.Width, desc.Height, static_cast<std::uint32_t>(desc.Format),
      desc.BufferCount, desc.SwapEffect, desc.Flags, (desc.Flags & DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING) != 0,
      s.swap_chain->waitableObject() != nullptr, s.swap_vsync, s.swap_tearing, s.swap_latency, options.brightness,
      options.present_effect, options.swap_post_effect, attempts, first_failure);
  return true;
}

// Refuses off the owner thread or without a swap chain, then waits for the GPU before dropping
// anything. If the wait fails nothing is released and the window stays attached, so the call can
// be repeated.
bool Backend::Detach(std::string& report) {
  State& s = *state_;
  if (!s.OnOwnerThread()) {
    report = R"({"detached":false,"reason":"native-detach-owner"})";
    return false;
  }
  if (!s.swap_chain) {
    report = R"({"detached":false,"reason":"native-detach-no-swapchain"})";
    return false;
  }
  std::string idle;
  if (!s.WaitForIdle(true, idle)) {
    report = fmt::format(R"({{"detached":false,"reason":"native-detach-wait","idle":{}}})", idle);
    return false;
  }
  const std::uint32_t released = s.DropSwapChain();
  report = fmt::format(
      R"({{"detached":true,"presents":{},"skipped_empty":{},"resizes":{},"captures":{},"latency_waits":{},)"
      R"("latency_timeouts":{},"stage_slots_released":{},"idle":{}}})",
      s.presents, s.skipped_empty, s.resizes, s.captures, s.latency_waits, s.latency_timeouts, released, idle);
  return true;
}

}  // namespace gpu::d3d12

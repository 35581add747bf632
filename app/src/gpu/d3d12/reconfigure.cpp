// Slot 18: a new render mode and new present options while the title runs;
// every surface is rebuilt when the scale or sample count changes, the swap
// chain is made again when its buffers, latency or tearing change, and the
// whole change is undone when a surface or the swap chain cannot be made.

#include <fmt/format.h>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/output_passes.h"
#include "gpu/d3d12/state.h"
#include "platform/window.h"

namespace gpu::d3d12 {
namespace {

// Both limits are inclusive, and the edge tested is the scaled one, so 0 and 8193 are refused.
bool EdgeFits(std::uint32_t edge) { return edge >= 1 && edge <= 8192; }

}  // namespace

bool Backend::Reconfigure(const RenderMode& mode, const PresentOptions& options, std::string& report) {
  State& s = *state_;
  if (!s.MayRecord()) {
    report = R"({"applied":false,"reason":"native-reconfigure-owner-or-state"})";
    return false;
  }
  if (!ValidateReconfigure(s.mode, mode, options)) {
    report = R"({"applied":false,"reason":"native-reconfigure-mode"})";
    return false;
  }
  // Zero bypasses SupportedSamples. The rebuild test below uses the resolved count, so a request
  // that resolves to the count already in use rebuilds nothing.
  const std::int32_t samples =
      mode.msaa_samples == 0 ? 0 : SupportedSamples(s.device->d3d12Device(), mode.msaa_samples);
  const bool rebuild = mode.scale_x != s.mode.scale_x || mode.scale_y != s.mode.scale_y || samples != s.mode.msaa_samples;
  // Every surface is checked before any is touched, so a size refusal leaves the state as it was.
  for (const auto& [key, surface] : s.surfaces) {
    if (!EdgeFits(ScaledSurfaceEdge(mode.scale_x, surface.requested.width)) ||
        !EdgeFits(ScaledSurfaceEdge(mode.scale_y, surface.requested.height))) {
      report = R"({"applied":false,"reason":"native-reconfigure-surface-size"})";
      return false;
    }
  }
  // The GPU must be finished with the surfaces and swap chain before they are replaced.
  if (!s.WaitForIdle(true, report)) return false;
  const RenderMode previous_mode = s.mode;
  RenderMode next = mode;
  next.msaa_samples = samples;
  std::unordered_map<std::uint32_t, Surface> previous;
  if (rebuild) {
    previous = std::move(s.surfaces);
    s.surfaces.clear();
    // CreateSurface is given no mode, so the new one has to be in s.mode before the loop. The old
    // surfaces stay alive in previous until the call ends, ready to be moved back.
    s.mode = next;
    for (const auto& [key, surface] : previous) {
      std::string created;
      if (!CreateSurface(surface.requested, created)) {
        s.surfaces = std::move(previous);
        s.mode = previous_mode;
        report = std::move(created);
        return false;
      }
    }
  }
  const auto undo = [&] {
    if (!rebuild) return;
    s.surfaces = std::move(previous);
    s.mode = previous_mode;
  };
  const PresentOptions& current = s.present_options;
  if (s.swap_chain && (options.buffers != current.buffers || options.max_frame_latency != current.max_frame_latency ||
                       options.allow_tearing != current.allow_tearing)) {
    // A copy, because current refers to s.present_options, which may change before the second
    // Attach needs the old values.
    const PresentOptions previous_options = current;
    const quenmark::platform::NativeWindow window = quenmark::platform::MakeNativeWindow(s.window);
    s.DropSwapChain();
    std::string attached;
    if (!Attach(window, attached, options)) {
      std::string again;
      // Falls back to the old options. If that fails too, no swap chain could be restored and the
      // backend is marked poisoned. The report still carries the first failure.
      if (!Attach(window, again, previous_options)) s.poisoned = true;
      undo();
      report = std::move(attached);
      return false;
    }
  } else {
    // Also taken when there is no swap chain: the options are stored without creating one.
    s.present_options = options;
    s.swap_tearing = options.allow_tearing;
    s.swap_buffers = options.buffers;
    s.swap_latency = options.max_frame_latency;
    s.BuildBrightness(options.brightness);
    std::string vsync;
    if (!SetVsync(options.vsync, vsync)) {
      undo();
      report = std::move(vsync);
      return false;
    }
  }
  // Needed even without a rebuild, since s.mode has not been set on that path. The sample count is
  // published only once nothing can fail.
  s.mode = next;
  s.published_samples.store(samples);
  report = fmt::format(
      R"({{"applied":true,"targets_rebuilt":{},"surfaces":{},"resolved_textures_retained":{},"scale":[{},{}],)"
      R"("msaa_samples":{},"vsync":{},"brightness":{},"buffers":{},"latency":{},"effect":{},"post_effect":{}}})",
      rebuild, s.surfaces.size(), s.textures.size(), mode.scale_x, mode.scale_y, samples, options.vsync,
      options.brightness, options.buffers, options.max_frame_latency, options.present_effect,
      options.swap_post_effect);
  return true;
}

}  // namespace gpu::d3d12

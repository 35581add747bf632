// Applying new render and present options while the title runs: surfaces are
// rebuilt at a new scale or sample count, and a new swapchain is made when
// vsync, tearing or the buffer count change. A failure leaves mode, surfaces
// and options as they were.

#include <fmt/format.h>

#include "gpu/d3d12/output_passes.h"
#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {

// Runs its checks before it changes anything, then waits for idle, rebuilds surfaces, replaces the
// swapchain and commits the mode last. The old surfaces are held until return so that a late
// failure can put them back.
bool Backend::Reconfigure(const RenderMode& mode, const PresentOptions& options, std::string& report) {
  State& s = *state_;
  if (!s.MayRecord()) return WriteRefusal(report, "native-reconfigure-owner-or-state", kVkUnknown);
  if (!ValidateReconfigure(s.render_mode, mode, options)) {
    return WriteRefusal(report, "native-reconfigure-mode", kVkUnknown);
  }
  // Zero is kept as it is, while other counts go through SupportedSamples. The comparison below
  // uses its answer: if a request for 8 yields 4 and the mode already has 4, the samples cause no
  // rebuild.
  const std::int32_t samples =
      mode.msaa_samples == 0 ? 0 : SupportedSamples(s.device->physicalDevice(), mode.msaa_samples);
  const bool rebuild =
      mode.scale_x != s.render_mode.scale_x || mode.scale_y != s.render_mode.scale_y || samples != s.render_mode.msaa_samples;
  // Every surface is tested at the new scale first, so one that would be too small or too large
  // refuses the change while the old surfaces are untouched.
  for (const auto& [key, entry] : s.surfaces) {
    const std::uint32_t w = ScaledSurfaceEdge(mode.scale_x, entry.requested.width);
    const std::uint32_t h = ScaledSurfaceEdge(mode.scale_y, entry.requested.height);
    if (w < 1 || w > kMaxSurfaceSide || h < 1 || h > kMaxSurfaceSide) {
      return WriteRefusal(report, "native-reconfigure-surface-size", kVkUnknown);
    }
  }
  // Submitted work may still use the surfaces and swapchain about to be replaced, so the GPU has
  // to finish first.
  if (!s.WaitForIdle(true, report)) return false;
  const RenderMode previous_mode = s.render_mode;
  const PresentOptions previous_options = s.present_options;
  RenderMode next = mode;
  next.msaa_samples = samples;

  Registry<SurfaceEntry> previous_surfaces;
  const auto undo_surfaces = [&] {
    s.surfaces = std::move(previous_surfaces);
    s.render_mode = previous_mode;
  };
  if (rebuild) {
    previous_surfaces = std::move(s.surfaces);
    // A moved-from container has unspecified contents, so it is emptied and its load factor set
    // again before new entries go in.
    s.surfaces.clear();
    s.surfaces.max_load_factor(1.0f);
    // CreateSurface is given only the requested surface, so the new scale and sample count must be
    // in the state before the loop.
    s.render_mode = next;
    for (const auto& [key, entry] : previous_surfaces) {
      if (!CreateSurface(entry.requested, report)) {
        undo_surfaces();
        return false;
      }
    }
  }

  s.present_options = options;
  const bool new_swapchain = options.vsync != previous_options.vsync ||
                             options.allow_tearing != previous_options.allow_tearing ||
                             options.buffers != previous_options.buffers;
  if (new_swapchain && s.window.valid != 0) {
    std::uint32_t width = 0, height = 0;
    if (s.surface == VK_NULL_HANDLE || !quenmark::platform::WindowClientSize(s.window, width, height)) {
      // Without a surface or a client size no swapchain can be made now. The new options stay in
      // place and the swapchain is marked dirty.
      s.swapchain_dirty = 1;
    } else if (!s.CreateSwapchain(width, height, report)) {
      // The second CreateSwapchain call writes to the same report, so the first error is saved for
      // the caller.
      const std::string first = report;
      s.present_options = previous_options;
      // Tries to return to a swapchain with the old options. If that fails too, the state is
      // marked poisoned.
      if (!s.CreateSwapchain(width, height, report)) s.poisoned = 1;
      // Without a rebuild there is nothing to undo, as the render mode is assigned only further
      // down.
      if (rebuild) undo_surfaces();
      report = first;
      return false;
    }
  }
  s.render_mode = next;
  // Publishes the count actually in use, which may differ from the one asked for.
  s.effective_msaa.exchange(samples);
  std::uint64_t retained = 0;
  for (const auto& [key, entry] : s.textures) retained += entry.image ? 1 : 0;
  report = fmt::format(
      R"({{"applied":true,"targets_rebuilt":{},"surfaces":{},"resolved_textures_retained":{},"scale":[{},{}],)"
      R"("msaa_samples":{},"vsync":{},"brightness":{},"buffers":{},"effective_frame_latency":1,"effect":{},)"
      R"("post_effect":{}}})",
      rebuild, s.surfaces.size(), retained, mode.scale_x, mode.scale_y, samples, options.vsync, options.brightness,
      options.buffers, options.present_effect, options.swap_post_effect);
  return true;
}

}  // namespace gpu::vulkan

/*
 * Does the arithmetic for rendering at a scale and for presenting the result, without calling the
 * device or keeping state. Surface sizes, clear and resolve rectangles and viewports go in at the
 * title's size and come out in scaled pixels, with whole values rounded to the nearest pixel.
 * Other functions return lists of copies or passes for the caller to carry out in order, or a
 * refusal reason for resolves that are not covered. A scale of exactly 1 leaves coordinates
 * unchanged.
 */
#include "gpu/d3d12/output_passes.h"

#include <algorithm>
#include <cmath>

namespace gpu {
namespace {

std::uint32_t EdgePad(float scale) {
  return scale > 1.0f ? static_cast<std::uint32_t>(std::ceil(scale)) : 0u;
}

std::uint32_t HalfEdgePad(float scale) {
  if (!(scale > 1.0f)) return 0u;
  // The small addend pushes exact whole results up to the next integer: scale 3 gives 1.0001 and a
  // pad of 2, while scale 2 gives 0.5001 and a pad of 1.
  const float value = scale * 0.5f - 0.5f + 0.0001f;
  return static_cast<std::uint32_t>(std::ceil(value));
}

std::int32_t ScaleValue(float scale, std::uint32_t value) {
  if (scale == 1.0f) return static_cast<std::int32_t>(value);
  return static_cast<std::int32_t>(std::lround(static_cast<double>(scale) * static_cast<double>(value)));
}

std::int32_t ScaleSigned(float scale, std::int32_t value) {
  if (scale == 1.0f) return value;
  return static_cast<std::int32_t>(std::lround(static_cast<double>(scale) * static_cast<double>(value)));
}

// Nudges the edge away from zero by just under a half and truncates, which gives back the same
// number only for whole edges: 7 returns 7, but 7.25 also returns 7 and so fails.
bool Integral(float edge) {
  const float nudged = edge + std::copysign(0.49999997f, edge);
  return std::trunc(nudged) == edge;
}

// Whole edges stay on whole pixels while fractional ones keep their fraction: at scale 1.5, edge 3
// becomes 5 and edge 2.5 becomes 3.75.
float ScaleEdge(float scale, float edge) {
  if (scale == 1.0f) return edge;
  if (Integral(edge)) {
    return static_cast<float>(std::lround(static_cast<double>(scale) * static_cast<double>(edge)));
  }
  return scale * edge;
}

}  // namespace

std::uint32_t ScaledSurfaceEdge(float scale, std::uint32_t edge) {
  if (scale == 1.0f) return edge;
  return static_cast<std::uint32_t>(std::lround(static_cast<double>(scale) * static_cast<double>(edge)));
}

SurfaceDescription EffectiveSurface(const RenderMode& mode, const SurfaceDescription& request) {
  SurfaceDescription effective = request;
  effective.width = ScaledSurfaceEdge(mode.scale_x, request.width);
  effective.height = ScaledSurfaceEdge(mode.scale_y, request.height);
  // The mode's sample count replaces only a multisampled request; single-sampled surfaces stay
  // that way.
  if (request.samples >= 2 && mode.msaa_samples != 0) effective.samples = static_cast<std::uint32_t>(mode.msaa_samples);
  return effective;
}

bool ScaleClearRect(const RenderMode& mode, const ClearRequest& request, std::int32_t width, std::int32_t height,
                    Rect& out) {
  Rect r{ScaleSigned(mode.scale_x, request.rect[0]), ScaleSigned(mode.scale_y, request.rect[1]),
         ScaleSigned(mode.scale_x, request.rect[2]), ScaleSigned(mode.scale_y, request.rect[3])};
  // An empty or reversed rectangle selects the whole target. Width and height must already be in
  // scaled pixels, since the scaled rectangle is clamped to them; false means nothing is left to
  // clear.
  if (r.right <= r.left || r.bottom <= r.top) r = Rect{0, 0, width, height};
  out = Rect{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, width), std::min(r.bottom, height)};
  return out.right > out.left && out.bottom > out.top;
}

std::string_view OutputPassName(OutputPassKind kind) {
  switch (kind) {
    case OutputPassKind::kCasSharpen: return "cas-sharpen";
    case OutputPassKind::kCasResample: return "cas-resample";
    case OutputPassKind::kFsrEasu: return "fsr-easu";
    case OutputPassKind::kFsrRcas: return "fsr-rcas";
    default: return "bilinear";
  }
}

std::vector<OutputPass> PlanOutputPasses(const PresentOptions& options, std::uint32_t source_width,
                                         std::uint32_t source_height, std::uint32_t target_width,
                                         std::uint32_t target_height) {
  std::vector<OutputPass> plan;
  std::uint32_t w = source_width;
  std::uint32_t h = source_height;
  const std::uint32_t W = target_width;
  const std::uint32_t H = target_height;
  // Doubles in 64 bits so a large size cannot wrap, then caps at the target, which also brings an
  // oversized source down to it.
  const auto doubled = [](std::uint32_t size, std::uint32_t limit) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{size} * 2, limit));
  };
  // Effect 2 needs at least one axis to enlarge; otherwise it falls through to the CAS branch.
  if (options.present_effect == 2 && (w < W || h < H)) {
    std::uint32_t passes = 0;
    // For 1280x720 to 3840x2160 with two passes allowed, EASU runs at 2560x1440 and 3840x2160,
    // then RCAS at full size. With one allowed, RCAS runs at 2560x1440 and the bilinear pass below
    // does the rest.
    while (passes < options.fsr_max_passes && (h < H || w < W)) {
      w = doubled(w, W);
      h = doubled(h, H);
      plan.push_back({OutputPassKind::kFsrEasu, w, h});
      ++passes;
    }
    plan.push_back({OutputPassKind::kFsrRcas, w, h});
  } else if (options.present_effect != 0) {
    const std::uint32_t next_w = doubled(w, W);
    const std::uint32_t next_h = doubled(h, H);
    const auto kind = next_w != w || next_h != h ? OutputPassKind::kCasResample : OutputPassKind::kCasSharpen;
    plan.push_back({kind, next_w, next_h});
    w = next_w;
    h = next_h;
  }
  // Guarantees that the plan is never empty and ends at the target size.
  if (plan.empty() || plan.back().width != W || plan.back().height != H) {
    plan.push_back({OutputPassKind::kBilinear, W, H});
  }
  return plan;
}

std::vector<CopyRegion> EdgeCopies(std::uint32_t pad_x, std::uint32_t pad_y, Rect source, std::int32_t x,
                                   std::int32_t y) {
  const auto [L, T, R, B] = source;
  const std::int64_t width = std::int64_t{R} - L;
  const std::int64_t height = std::int64_t{B} - T;
  // A pad as large as the source would leave no row or column to replicate, so the rectangle is
  // copied whole.
  if ((pad_x == 0 && pad_y == 0) || std::int64_t{pad_x} >= width || std::int64_t{pad_y} >= height) {
    return {{L, T, R, B, x, y}};
  }
  const auto px = static_cast<std::int32_t>(pad_x);
  const auto py = static_cast<std::int32_t>(pad_y);
  std::vector<CopyRegion> regions;
  regions.reserve(1 + static_cast<std::size_t>(py + px + px * py));
  // The body keeps its relative position, and the first pad columns and rows are filled from the
  // first column and row after them. With both pads 2, columns 0 and 1 repeat column 2, making 1 +
  // 2 + 2 + 4 = 9 regions.
  regions.push_back({L + px, T + py, R, B, x + px, y + py});
  for (std::int32_t i = 0; i < py; ++i) regions.push_back({L + px, T + py, R, T + py + 1, x + px, y + i});
  for (std::int32_t j = 0; j < px; ++j) regions.push_back({L + px, T + py, L + px + 1, B, x + j, y + py});
  for (std::int32_t v = 0; v < py; ++v) {
    for (std::int32_t j = 0; j < px; ++j) {
      regions.push_back({L + px, T + py, L + px + 1, T + py + 1, x + j, y + v});
    }
  }
  return regions;
}

std::vector<CopyRegion> ScaledEdgeCopies(const RenderMode& mode, std::uint32_t width, std::uint32_t height) {
  return EdgeCopies(EdgePad(mode.scale_x), EdgePad(mode.scale_y),
                    {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)}, 0, 0);
}

std::vector<CopyRegion> HalfScaledEdgeCopies(const RenderMode& mode, Rect source, std::int32_t x, std::int32_t y) {
  return EdgeCopies(HalfEdgePad(mode.scale_x), HalfEdgePad(mode.scale_y), source, x, y);
}

ResolveCoordinates ScaleRegion(const RenderMode& mode, const ResolveRequest& request) {
  const float sx = mode.scale_x;
  const float sy = mode.scale_y;
  return {ScaleValue(sx, request.destination_width), ScaleValue(sy, request.destination_height),
          ScaleValue(sx, request.region_left),       ScaleValue(sy, request.region_top),
          ScaleValue(sx, request.region_right),      ScaleValue(sy, request.region_bottom),
          ScaleValue(sx, request.destination_x),     ScaleValue(sy, request.destination_y)};
}

Viewport ScaleViewport(const RenderMode& mode, const Viewport& viewport) {
  // Scales edges instead of sizes so that touching viewports still touch. At scale 1.5, a viewport
  // from 1 to 2 becomes 2 to 3, and its neighbour starting at 2 also starts at 3.
  const float left = ScaleEdge(mode.scale_x, viewport.x);
  const float top = ScaleEdge(mode.scale_y, viewport.y);
  const float right = ScaleEdge(mode.scale_x, viewport.x + viewport.width);
  const float bottom = ScaleEdge(mode.scale_y, viewport.y + viewport.height);
  return {left, top, right - left, bottom - top};
}

std::optional<std::string_view> ResolveRegionRefusal(const ResolveRequest& request, bool depth, std::uint32_t samples,
                                                     bool whole) {
  const bool region = request.region_present != 0;
  if (depth) {
    // Depth is covered only as a whole-surface resolve to the origin.
    if (!whole || region || request.destination_x != 0 || request.destination_y != 0) {
      return "native-depth-resolve-region-uncovered";
    }
    // Sample -1 is accepted without naming a sample; otherwise the index must be below the sample
    // count.
    if (request.sample < -1 || (request.sample >= 0 && static_cast<std::uint32_t>(request.sample) >= samples)) {
      return "native-depth-resolve-sample-uncovered";
    }
    return std::nullopt;
  }
  // Partial colour resolves are accepted only from single-sampled surfaces.
  if (samples > 1 && (!whole || region)) return "native-resolve-msaa-region-uncovered";
  return std::nullopt;
}

namespace d3d12 {

std::uint32_t SupportedTextureFormat(std::uint32_t format) {
  switch (format) {
    case 2: case 10: case 16: case 28: case 41: case 49: case 61: case 71: case 77: case 83: case 85:
      return format;
    default:
      return 0;
  }
}

std::uint32_t EncodeComponentMapping(std::uint8_t s0, std::uint8_t s1, std::uint8_t s2, std::uint8_t s3) {
  // Each selector takes three bits, and bit 12 is the marker Direct3D expects to be set in a valid
  // mapping. Selectors 0, 1, 2, 3 give 0x1688, the default mapping.
  return (s0 & 7u) | (s1 & 7u) << 3 | (s2 & 7u) << 6 | (s3 & 7u) << 9 | 1u << 12;
}

}  // namespace d3d12
}  // namespace gpu

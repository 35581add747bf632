#pragma once
// Pure routines both backends share for presenting and for drawing at an
// internal resolution: the plan of output passes from the staged frame to the
// swap chain, the edge-padded copies of scaled surfaces, the scaling of resolve
// regions and viewports, the resolve regions a backend refuses, and two small
// Direct3D 12 helpers. They keep no state and call no graphics API.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "gpu/d3d12/backend.h"

namespace gpu {

enum class OutputPassKind : std::uint8_t {
  kBilinear = 0,
  kCasSharpen = 1,
  kCasResample = 2,
  kFsrEasu = 3,
  kFsrRcas = 4,
};

struct OutputPass {
  OutputPassKind kind = OutputPassKind::kBilinear;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OutputPass&) const = default;
};

// "bilinear", "cas-sharpen", "cas-resample", "fsr-easu", "fsr-rcas"; unknown kinds are "bilinear".
std::string_view OutputPassName(OutputPassKind kind);

std::vector<OutputPass> PlanOutputPasses(const PresentOptions& options, std::uint32_t source_width,
                                         std::uint32_t source_height, std::uint32_t target_width,
                                         std::uint32_t target_height);

struct CopyRegion {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;   // exclusive
  std::int32_t bottom = 0;  // exclusive
  std::int32_t x = 0;       // destination
  std::int32_t y = 0;
  bool operator==(const CopyRegion&) const = default;
};

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

std::vector<CopyRegion> EdgeCopies(std::uint32_t pad_x, std::uint32_t pad_y, Rect source, std::int32_t x,
                                   std::int32_t y);
std::vector<CopyRegion> ScaledEdgeCopies(const RenderMode& mode, std::uint32_t width, std::uint32_t height);
std::vector<CopyRegion> HalfScaledEdgeCopies(const RenderMode& mode, Rect source, std::int32_t x, std::int32_t y);

// The eight scale-dependent values of a resolve request, in this order.
struct ResolveCoordinates {
  std::int32_t destination_width = 0;
  std::int32_t destination_height = 0;
  std::int32_t source_left = 0;
  std::int32_t source_top = 0;
  std::int32_t source_right = 0;
  std::int32_t source_bottom = 0;
  std::int32_t destination_x = 0;
  std::int32_t destination_y = 0;
  bool operator==(const ResolveCoordinates&) const = default;
};

ResolveCoordinates ScaleRegion(const RenderMode& mode, const ResolveRequest& request);

struct Viewport {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
};

Viewport ScaleViewport(const RenderMode& mode, const Viewport& viewport);

// A surface edge at the render scale: unchanged at exactly 1, else rounded.
std::uint32_t ScaledSurfaceEdge(float scale, std::uint32_t edge);
// A surface request at the mode's scale, with the mode's sample count where
// the title asked for multisampling (single-sampled surfaces stay so).
SurfaceDescription EffectiveSurface(const RenderMode& mode, const SurfaceDescription& request);

// The rectangle a clear covers on a target of that size drawn at the mode's
// scale: the request's rectangle scaled (an axis of scale exactly 1 keeps its
// values), the whole target for an empty one, clamped to the target; true when
// what remains is not empty.
bool ScaleClearRect(const RenderMode& mode, const ClearRequest& request, std::int32_t width, std::int32_t height,
                    Rect& out);

// The refusal code for a resolve a backend does not cover, or none.
std::optional<std::string_view> ResolveRegionRefusal(const ResolveRequest& request, bool depth, std::uint32_t samples,
                                                     bool whole);

namespace d3d12 {

// The format number when it is one of the eleven host texture formats, else 0.
std::uint32_t SupportedTextureFormat(std::uint32_t format);
// The Direct3D 12 four-component mapping of four selector bytes.
std::uint32_t EncodeComponentMapping(std::uint8_t s0, std::uint8_t s1, std::uint8_t s2, std::uint8_t s3);

}  // namespace d3d12
}  // namespace gpu

#pragma once
// Render-state translation: the 66 render-state words a capture took from the
// title's device, with its target headers, become the render-state fields of
// a draw request, the pixel-shader variant and the user clip planes. Every
// register setting the host pipeline does not reproduce is refused by its
// field name. Consecutive draws usually share their state, so the result is
// kept in a one-entry cache.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/d3d/draw_refusal.h"
#include "gpu/host/draw_request.h"

namespace gpu {

inline constexpr std::size_t kRenderStateWords = 66;
inline constexpr std::size_t kClipPlaneWords = 24;
inline constexpr std::size_t kTargetSlots = 5;  // colour targets 0-3, depth

using RenderStateWords = std::array<std::uint32_t, kRenderStateWords>;

// Word numbers of the captured render state.
enum RenderStateWord : std::size_t {
  kDepthControl = 0,
  kBlendControl0 = 1,
  kColorControl = 2,
  kClipControl = 4,
  kModeControlSu = 5,
  kVteControl = 6,
  kRbModeControl = 8,
  kColorMask = 16,
  kBlendRed = 17,
  kStencilRefMaskBack = 24,
  kStencilRefMask = 25,
  kAlphaRef = 26,
  kViewportXScale = 27,
  kDepthInfo = 35,
  kWindowOffset = 49,
  kScissorTopLeft = 50,
  kScissorBottomRight = 51,
  kVtxControl = 54,
  kPolygonOffsetFrontScale = 60,
  kColorTargetFormat = 64,
  kColorTargetInfo = 65,
};

// What render-state translation needs of one draw.
struct RenderStateDraw {
  RenderStateWords words{};
  std::array<std::uint32_t, kTargetSlots> targets{};
  std::array<std::uint32_t, kTargetSlots> edram_bases{};
  std::array<std::uint32_t, kClipPlaneWords> clip_planes{};
  bool depth_only = false;
  bool strip = false;
  std::uint32_t pixel_variant_mask = 0;
  std::uint32_t lr = 0;
  std::uint32_t guest_thread = 0;
};

// What the translation learns of the draw's targets and shaders; the
// process's answers come from the resource registry and the shader cache.
class RenderStateTargets {
 public:
  virtual ~RenderStateTargets() = default;
  // The format field that keeps colour target 0 from a host surface.
  virtual std::optional<std::string_view> UncoveredFormat(std::uint32_t header, std::uint32_t format_word,
                                                          std::uint32_t info_word) const = 0;
  virtual std::uint32_t SampleCount(std::uint32_t header) const = 0;
  virtual std::uint32_t TransparencyAntialiasing(std::uint32_t mode, std::uint32_t variant_mask,
                                                 std::uint32_t sample_count, std::uint32_t blend_control) const = 0;
};
const RenderStateTargets& RegistryTargets();

struct RenderStateCacheCounts {
  std::uint64_t misses = 0;
  std::uint64_t hits = 0;
};

class RenderStateCache {
 public:
  struct Entry;
  RenderStateCache();
  ~RenderStateCache();
  RenderStateCache(const RenderStateCache&) = delete;
  RenderStateCache& operator=(const RenderStateCache&) = delete;
  Entry& entry() { return *entry_; }
  void Invalidate();
  RenderStateCacheCounts Counts() const { return {misses_.load(), hits_.load()}; }
  void CountMiss() { misses_.fetch_add(1, std::memory_order_relaxed); }
  void CountHit() { hits_.fetch_add(1, std::memory_order_relaxed); }

 private:
  Entry* entry_;
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> hits_{0};
};
RenderStateCache& GlobalRenderStateCache();
RenderStateCacheCounts RenderStateCacheTotals();

struct RenderStateResult {
  std::uint32_t spec = 0;  // the pixel shader's variant
  std::uint32_t clip_enables = 0;
};

// The 66 render-state words of the title's device, in host order.
void CaptureRenderState(std::uint8_t* base, std::uint32_t device, RenderStateWords& words);

// Fills the request's render state; a refusal when a setting is not reproduced.
std::optional<DrawRefusal> TranslateRenderState(const RenderStateDraw& draw, const RenderStateTargets& targets,
                                                RenderStateCache& cache, DrawRequest& request,
                                                RenderStateResult& result);

// The render-state text of the draw last translated on this thread and the
// clip text (which begins with it).
std::string DescribeRenderState();
std::string DescribeClip(const RenderStateDraw& draw, const DrawRequest& request);

// A float as the records print it: the shortest text that reads back to the
// same value, or null when it is not finite.
std::string FloatJson(float value);

}  // namespace gpu

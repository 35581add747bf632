#pragma once
// The capture of one draw: everything its translation needs from the title's
// device and guest memory, taken on the guest thread that drew. After the
// capture the title may change its device at will; translation, inline or on
// "Native Translation", reads only the capture.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/d3d/draw_guard.h"
#include "gpu/diagnostics/start_capture.h"
#include "gpu/d3d/render_state.h"
#include "gpu/host/draw_request.h"
#include "gpu/resources/fetch_constants.h"
#include "gpu/shaders/guest_shaders.h"
#include "gpu/shaders/vertex_layout.h"
#include "vantor/ppc_context.h"

namespace gpu {

struct InlineBuild;
struct ShaderPackageEntry;

// Device offsets the capture reads.
inline constexpr std::uint32_t kVertexConstants = 0x0780;
inline constexpr std::uint32_t kPixelConstants = 0x1780;
inline constexpr std::uint32_t kFetchConstantWords = 0x0480;
inline constexpr std::uint32_t kClipPlanes = 0x2820;
inline constexpr std::uint32_t kRbModeControlWord = 0x2954;
inline constexpr std::uint32_t kIndexBufferHeader = 0x308C;
inline constexpr std::uint32_t kColourTargetHeaders = 0x3090;
inline constexpr std::uint32_t kDepthTargetHeader = 0x30A0;
inline constexpr std::uint32_t kPixelShaderObject = 0x318C;
inline constexpr std::uint32_t kVertexShaderObject = 0x3190;
inline constexpr std::size_t kDirtyWords = 15;

struct DrawCapture {
  const char* entry = "";
  std::uint8_t* base = nullptr;
  bool indexed = false;
  bool inline_build = false;
  std::uint32_t primitive = 0;
  std::uint32_t lr = 0;
  std::uint32_t guest_thread = 0;
  std::int32_t base_vertex = 0;
  std::uint32_t start_index = 0;
  std::uint32_t count = 0;
  std::uint32_t start_vertex = 0;
  std::uint32_t inline_vertices = 0;
  bool measuring = false;
  bool records = false;
  bool start_matched = false;  // one of the start sequence's draws
  // The start probe's record and scene, with diagnostics or a variation.
  std::unique_ptr<StartCapture> start;
  std::unique_ptr<StartScene> start_scene;
  bool detailed = false;
  std::uint64_t swap = 0;
  std::uint64_t draw_number = 0;
  std::uint32_t discarded_bytes = 0;
  std::uint32_t vertex_object = 0;
  std::uint32_t pixel_object = 0;
  std::shared_ptr<ShaderEntry> vertex_entry;
  std::shared_ptr<ShaderEntry> pixel_entry;
  ShaderMicrocode vertex_microcode;
  ShaderMicrocode pixel_microcode;
  bool depth_only = false;
  ShaderPackageEntry* vertex_package = nullptr;
  ShaderPackageEntry* pixel_package = nullptr;
  std::uint32_t vertex_candidates = 0;
  std::uint32_t pixel_candidates = 0;
  std::uint32_t vertex_fetch_differing = 0;
  std::uint32_t pixel_fetch_differing = 0;
  std::shared_ptr<const VertexLayout> layout;
  bool samplers_ok = false;
  std::vector<ShaderSampler> samplers;
  // The 96 fetch constants as the device held them (constant f at words 2f, 2f+1).
  std::array<std::uint32_t, 192> fetch_words{};
  // The texture fetch constants the draw changed, committed when it is
  // translated; bit k of fetch_missed: constant k changed without its dirty bit.
  FetchConstantSnapshot fetch_snapshot;
  std::uint32_t fetch_missed = 0;
  RenderStateWords render_state{};
  std::array<std::uint32_t, kTargetSlots> surfaces{};
  std::array<std::uint32_t, kTargetSlots> edram_bases{};
  std::uint32_t colour_backing = 0;
  std::uint32_t depth_backing = 0;
  std::uint32_t index_header = 0;
  std::uint32_t index_common = 0;
  std::uint32_t index_address = 0;
  std::array<std::uint32_t, kClipPlaneWords> clip_planes{};
  StorageBytes vertex_whole, pixel_whole, vertex_delta, pixel_delta;
  std::uint64_t vertex_version = 0, pixel_version = 0;
  std::uint64_t vertex_pending = 0, pixel_pending = 0;
  std::array<std::uint32_t, kDirtyWords> dirty{};
  // The constants as the draw left them, for the frame trace and the texture probe.
  std::vector<std::uint8_t> vertex_trace, pixel_trace;

  GuardDraw Guard() const;
};

// Fills the capture; a refusal skips (CensusSkip) or stops. routine is the
// title's replaced draw routine, run under the inline cursor guard.
void CaptureDraw(PPCContext& ctx, std::uint8_t* base, bool indexed, const InlineBuild* build, DrawCapture& capture,
                 PPCContext& stop_context, PPCFunc* routine);

// The capture's shaders as JSON members ("vs":{...},"ps":{...}).
std::string DescribeCaptureShaders(const DrawCapture& capture);

// The capture's shader text, formatted on first use and kept: most draws
// never need it.
class LazyShaderText {
 public:
  explicit LazyShaderText(const DrawCapture& capture) : capture_(&capture) {}
  const std::string& Text() {
    if (!built_) {
      text_ = DescribeCaptureShaders(*capture_);
      built_ = true;
    }
    return text_;
  }

 private:
  const DrawCapture* capture_;
  std::string text_;
  bool built_ = false;
};

}  // namespace gpu

/*
 * Turns register words captured from a device into the render-state fields of a draw request, or
 * into a refusal that names the state it does not cover. CaptureRenderState gathers the words;
 * TranslateRenderState compares them with a single cached entry and either reloads the stored
 * fields or derives and stores them afresh. Shader variant, viewport reciprocal, alpha reference
 * and clip planes are applied afterwards on both paths, and a cached refusal reason is raised
 * last. Refusal texts read a thread-local snapshot, which is therefore filled before any check can
 * fail.
 */
#include "gpu/d3d/render_state.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "gpu/d3d/device_words.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/resources/render_target_backings.h"

namespace gpu {
namespace {

// The render-state fields of a request, as the cache keeps them.
struct RenderStateBlock {
  std::uint8_t alpha_to_coverage = 0;
  std::uint32_t blend_control = 0;
  std::uint32_t color_write_mask = 0;
  std::array<float, 4> blend_factor{};
  std::uint8_t depth_enable = 0;
  std::uint8_t depth_write = 0;
  std::uint32_t depth_function = 0;
  std::uint8_t stencil_enable = 0;
  std::uint32_t front_stencil = 0;
  std::uint32_t back_stencil = 0;
  std::uint32_t stencil_reference = 0;
  std::uint32_t stencil_read_mask = 0;
  std::uint32_t stencil_write_mask = 0;
  std::uint8_t cull_front = 0;
  std::uint8_t cull_back = 0;
  std::uint8_t front_counter_clockwise = 0;
  std::int32_t depth_bias = 0;
  float slope_scaled_depth_bias = 0.0f;
  std::array<float, 6> viewport{};
  std::array<std::int32_t, 4> scissor{};
};

// Must copy the same fields as LoadRenderStateBlock. A field derived on a miss but absent from
// either function would keep whatever the request held before when a later draw hits the cache.
void StoreRenderStateBlock(const DrawRequest& request, RenderStateBlock& block) {
  block.alpha_to_coverage = request.alpha_to_coverage;
  block.blend_control = request.blend_control;
  block.color_write_mask = request.color_write_mask;
  block.blend_factor = request.blend_factor;
  block.depth_enable = request.depth_enable;
  block.depth_write = request.depth_write;
  block.depth_function = request.depth_function;
  block.stencil_enable = request.stencil_enable;
  block.front_stencil = request.front_stencil;
  block.back_stencil = request.back_stencil;
  block.stencil_reference = request.stencil_reference;
  block.stencil_read_mask = request.stencil_read_mask;
  block.stencil_write_mask = request.stencil_write_mask;
  block.cull_front = request.cull_front;
  block.cull_back = request.cull_back;
  block.front_counter_clockwise = request.front_counter_clockwise;
  block.depth_bias = request.depth_bias;
  block.slope_scaled_depth_bias = request.slope_scaled_depth_bias;
  block.viewport = request.viewport;
  block.scissor = request.scissor;
}

void LoadRenderStateBlock(const RenderStateBlock& block, DrawRequest& request) {
  request.alpha_to_coverage = block.alpha_to_coverage;
  request.blend_control = block.blend_control;
  request.color_write_mask = block.color_write_mask;
  request.blend_factor = block.blend_factor;
  request.depth_enable = block.depth_enable;
  request.depth_write = block.depth_write;
  request.depth_function = block.depth_function;
  request.stencil_enable = block.stencil_enable;
  request.front_stencil = block.front_stencil;
  request.back_stencil = block.back_stencil;
  request.stencil_reference = block.stencil_reference;
  request.stencil_read_mask = block.stencil_read_mask;
  request.stencil_write_mask = block.stencil_write_mask;
  request.cull_front = block.cull_front;
  request.cull_back = block.cull_back;
  request.front_counter_clockwise = block.front_counter_clockwise;
  request.depth_bias = block.depth_bias;
  request.slope_scaled_depth_bias = block.slope_scaled_depth_bias;
  request.viewport = block.viewport;
  request.scissor = block.scissor;
}

// Everything here is compared word for word. The depth-only and strip flags are included because
// UncoveredField judges the same words differently for them; slots 0 to 3 hold colour targets and
// slot 4 the depth target.
struct CacheKey {
  std::array<std::uint32_t, kTargetSlots> targets{};
  std::uint32_t depth_only = 0;
  std::uint32_t strip = 0;
  RenderStateWords words{};
  bool operator==(const CacheKey&) const = default;
};

// The words of the draw being translated on this thread, for its records.
struct RenderStateSnapshot {
  std::uint32_t depthcontrol = 0;
  std::uint32_t blendcontrol0 = 0;
  std::uint32_t colorcontrol = 0;
  std::uint32_t mode_cntl = 0;
  std::uint32_t vte_cntl = 0;
  std::uint32_t color_mask = 0;
  float alpha_ref = 0.0f;
  std::uint32_t stencilrefmask = 0;
  std::uint32_t stencilrefmask_bf = 0;
};
thread_local RenderStateSnapshot snapshot;

float AsFloat(std::uint32_t word) { return std::bit_cast<float>(word); }
// Drops the sign bit and compares with the largest finite float, so infinities (0x7F800000) and
// NaNs fail while both zeros pass.
bool FiniteWord(std::uint32_t word) { return (word & 0x7FFFFFFFu) <= 0x7F7FFFFFu; }
std::uint32_t Bit(std::uint32_t word, int bit) { return (word >> bit) & 1u; }

// Converts a depth offset to an integer bias, rounding its magnitude up so that a tiny offset
// never vanishes. An offset of 2^-20 gives ceil(15.999999) = 16 without float depth, and 2 * 8 =
// 16 with it; the negative offset gives -16. The caller must have rejected NaN, which the clamp
// would not remove before the integer cast.
std::int32_t DepthBias(float offset, bool float_depth) {
  const double scale = float_depth ? 2097152.0 : 16777215.0;
  double bias = std::ceil(std::fabs(static_cast<double>(offset)) * scale);
  if (float_depth) bias *= 8.0;
  if (offset < 0.0f) bias = -bias;
  // A large offset is clamped to what the host's depth bias can hold.
  bias = std::clamp(bias, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                    static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  return static_cast<std::int32_t>(bias);
}

// Returns the first field the translation does not cover, or null when it found none. The order of
// the checks decides which name is reported when several apply. The pointer is stored in the cache
// entry, so each name needs static lifetime.
const char* UncoveredField(const RenderStateDraw& draw, const RenderStateTargets& targets) {
  const RenderStateWords& w = draw.words;
  const std::uint32_t mode = w[kModeControlSu];
  const std::uint32_t clip = w[kClipControl];
  const std::uint32_t blend = w[kBlendControl0];
  const bool clip_planes = (clip & 0x3F) != 0;
  if (!draw.depth_only) {
    if (const auto field = targets.UncoveredFormat(draw.targets[0], w[kColorTargetFormat], w[kColorTargetInfo]))
      return field->data();
  }
  if (FindSharedEdramBase(draw.targets, draw.edram_bases)) return "EDRAM.base_shared";
  if (Bit(mode, 0) && Bit(mode, 1)) return "PA_SU_SC_MODE_CNTL.cull_front_and_back";
  if (((mode >> 3) & 3) != 0) return "PA_SU_SC_MODE_CNTL.poly_mode";
  // A clear bit 15 matters only on a multisampled target; a depth-only draw takes its sample count
  // from the depth slot.
  if (!Bit(mode, 15) && targets.SampleCount(draw.depth_only ? draw.targets[4] : draw.targets[0]) > 1)
    return "PA_SU_SC_MODE_CNTL.msaa_enable";
  if (Bit(mode, 19)) return "PA_SU_SC_MODE_CNTL.provoking_vtx_last";
  if (Bit(mode, 20)) return "PA_SU_SC_MODE_CNTL.persp_corr_dis";
  if (Bit(mode, 21) && draw.strip) return "PA_SU_SC_MODE_CNTL.multi_prim_ib_ena";
  // Two 15-bit offsets must both be zero; bits 15 and 31 are ignored.
  if ((w[kWindowOffset] & 0x7FFF7FFF) != 0) return "PA_SC_WINDOW_OFFSET";
  // Of bits 8 to 10, bit 10 must be the only one set.
  if ((w[kVteControl] & 0x700) != 0x400) return "PA_CL_VTE_CNTL.vtx_format";
  // The two plane modes are tested only when at least one of the six clip planes is enabled, since
  // they have no effect otherwise.
  if (clip_planes && ((clip >> 14) & 3) != 0) return "PA_CL_CLIP_CNTL.ps_ucp_mode";
  if (clip_planes && Bit(clip, 17)) return "PA_CL_CLIP_CNTL.ucp_cull_only_ena";
  if (Bit(clip, 16)) return "PA_CL_CLIP_CNTL.clip_disable";
  if (!Bit(clip, 19)) return "PA_CL_CLIP_CNTL.dx_clip_space_def";
  if (Bit(w[kVtxControl], 0)) return "PA_SU_VTX_CNTL.pix_center";
  // The low three bits must read 4 for a colour draw and 5 for a depth-only one.
  if ((w[kRbModeControl] & 7) != 4u + (draw.depth_only ? 1u : 0u)) return "RB_MODECONTROL.edram_mode";
  if ((w[kColorControl] & 0xFFFFE0) != 0) return "RB_COLORCONTROL.reserved";
  const float xs = AsFloat(w[kViewportXScale]);
  const float ys = AsFloat(w[kViewportXScale + 2]);
  const float zs = AsFloat(w[kViewportXScale + 4]);
  const float zo = AsFloat(w[kViewportXScale + 5]);
  // Written as a negated comparison so that a NaN scale is refused as well as a zero or negative
  // one. The y test below does the same for the opposite sign.
  if (!(xs > 0.0f)) return "PA_CL_VPORT_XSCALE.sign";
  if (!(ys < 0.0f)) return "PA_CL_VPORT_YSCALE.sign";
  // Sorting the two ends accepts a reversed depth range: an offset of 1 with a scale of -1 gives 0
  // and 1, which passes.
  const float near = std::min(zo, zo + zs);
  const float far = std::max(zo, zo + zs);
  if (near < 0.0f || std::isnan(near) || far > 1.0f) return "PA_CL_VPORT_Z.range";
  // What follows concerns colour output only, so a depth-only draw is done here.
  if (draw.depth_only) return nullptr;
  if (draw.targets[1] != 0 || draw.targets[2] != 0 || draw.targets[3] != 0) return "RB_COLOR1_3_INFO.render_target";
  const std::uint32_t colour_source = blend & 0x1F;
  const std::uint32_t colour_destination = (blend >> 8) & 0x1F;
  const std::uint32_t alpha_source = (blend >> 16) & 0x1F;
  const std::uint32_t alpha_destination = (blend >> 24) & 0x1F;
  const auto constant_alpha = [](std::uint32_t factor) { return factor == 14 || factor == 15; };
  const bool constants_equal =
      w[kBlendRed] == w[kBlendRed + 1] && w[kBlendRed] == w[kBlendRed + 2] && w[kBlendRed] == w[kBlendRed + 3];
  // Using the constant's alpha on the colour channels equals using each channel's own constant
  // only when all four constants agree. The alpha factors need no such test, because their channel
  // uses the alpha constant either way. The comparison is on raw words, so 0.0 and -0.0 count as
  // different.
  if (!constants_equal && (constant_alpha(colour_source) || constant_alpha(colour_destination)))
    return "RB_BLENDCONTROL0.constant_alpha";
  for (const std::uint32_t factor : {colour_source, colour_destination, alpha_source, alpha_destination})
    if (factor == 2 || factor == 3 || factor > 16) return "RB_BLENDCONTROL0.factor";
  if (((blend >> 5) & 7) > 4 || ((blend >> 21) & 7) > 4) return "RB_BLENDCONTROL0.comb_fcn";
  return nullptr;
}

// Joins the values with commas and adds no brackets; an empty range gives an empty string.
std::string FloatList(const float* values, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    out += FloatJson(values[i]);
  }
  return out;
}

// Shared by all threads, so the limit on journalled clip-plane draws holds for the whole process.
std::atomic<std::uint64_t> clip_plane_draws{0};

}  // namespace

// The result of the last translated key. The block holds what is copied back into a request; the
// other values are kept apart because they go to the binding block, the variant choice or the
// refusal.
struct RenderStateCache::Entry {
  bool valid = false;
  CacheKey key;
  std::uint32_t alpha_mode = 0;
  std::uint32_t clip_enables = 0;
  // Null when the state is covered. A reason is cached like any other result, so a repeated draw
  // is refused on a hit too.
  const char* uncovered = nullptr;
  std::array<float, 2> reciprocal{};
  float alpha_ref = 0.0f;
  RenderStateBlock block;
};

RenderStateCache::RenderStateCache() : entry_(new Entry) {}
// The cache owns its entry through a plain pointer, so the entry must be freed here.
RenderStateCache::~RenderStateCache() { delete entry_; }
// Makes the next translation derive everything again even for an equal key. This is needed when an
// answer that is not part of the key, such as a target's sample count, has changed.
void RenderStateCache::Invalidate() { entry_->valid = false; }

RenderStateCache& GlobalRenderStateCache() {
  static RenderStateCache cache;
  return cache;
}

RenderStateCacheCounts RenderStateCacheTotals() { return GlobalRenderStateCache().Counts(); }

// Fills the words in the order the index constants expect. The runs are contiguous, 12 + 21 + 19 +
// 8 + 4 = 64 words, so changing one count shifts the start of each later run. As an example, word
// 14 is the third of the second run and comes from 0x28CC + 8 = 0x28D4.
void CaptureRenderState(std::uint8_t* base, std::uint32_t device, RenderStateWords& words) {
  // (first word, device offset, word count), in capture order.
  static constexpr struct {
    std::size_t first;
    std::uint32_t offset;
    std::size_t count;
  } kRuns[] = {{0, 0x2934, 12}, {12, 0x28CC, 21}, {33, 0x2880, 19}, {52, 0x29B8, 8}, {60, 0x2A50, 4}};
  const DeviceWords device_words(base, device);
  for (const auto& run : kRuns)
    for (std::size_t i = 0; i < run.count; ++i)
      words[run.first + i] = device_words.Load(run.offset + 4 * static_cast<std::uint32_t>(i));
  const std::uint32_t colour_target = device_words.Load(0x3090);
  const DeviceWords header(base, colour_target);
  // With no colour target bound the header address is null, so both words become zero instead of
  // being read through it.
  words[kColorTargetFormat] = colour_target != 0 ? header.Load(40) : 0;
  words[kColorTargetInfo] = colour_target != 0 ? header.Load(28) : 0;
}

// JSON has no infinity or NaN, so those become null and the record stays parseable.
std::string FloatJson(float value) { return std::isfinite(value) ? fmt::format("{}", value) : std::string("null"); }

// Returns nothing when the draw can go ahead. After a refusal the request may already be partly or
// fully filled, so the caller must not treat its contents as a sign of success.
std::optional<DrawRefusal> TranslateRenderState(const RenderStateDraw& draw, const RenderStateTargets& targets,
                                                RenderStateCache& cache, DrawRequest& request,
                                                RenderStateResult& result) {
  const RenderStateWords& w = draw.words;
  // Comes first because each refusal below describes the draw from this snapshot; set later, it
  // would report the thread's previous draw.
  snapshot = {w[kDepthControl], w[kBlendControl0], w[kColorControl], w[kModeControlSu], w[kVteControl],
              w[kColorMask] & 0xF, AsFloat(w[kAlphaRef]), w[kStencilRefMask], w[kStencilRefMaskBack]};
  const auto refuse = [](const char* reason) {
    return std::optional<DrawRefusal>(DrawRefusal{reason, DescribeRenderState()});
  };
  RenderStateCache::Entry& entry = cache.entry();
  const CacheKey key{draw.targets, draw.depth_only ? 1u : 0u, draw.strip ? 1u : 0u, w};
  if (entry.valid && entry.key == key) {
    cache.CountHit();
    LoadRenderStateBlock(entry.block, request);
  } else {
    cache.CountMiss();
    // Cleared before the key is replaced. The early refusals below return with the entry half
    // filled, and a valid flag left standing would let the same draw hit it next time.
    entry.valid = false;
    entry.key = key;
    const std::uint32_t depth = w[kDepthControl];
    const std::uint32_t colour = w[kColorControl];
    const std::uint32_t mode = w[kModeControlSu];
    // Stencil.
    request.stencil_enable = static_cast<std::uint8_t>(Bit(depth, 0));
    // Fixed values while stencil is off, so leftover register contents do not reach the request.
    if (request.stencil_enable == 0) {
      request.front_stencil = 7;
      request.back_stencil = 7;
      request.stencil_reference = 0;
      request.stencil_read_mask = 0xFF;
      request.stencil_write_mask = 0xFF;
    } else {
      const bool back_face = Bit(depth, 7) != 0;
      // The request has one reference and one pair of masks for both faces, so two-sided stencil
      // is accepted only when the low 24 bits of both words agree.
      if (back_face && ((w[kStencilRefMask] ^ w[kStencilRefMaskBack]) & 0xFFFFFF) != 0)
        return refuse("stencil-back-refmask-uncovered");
      // Front operations sit in bits 8 to 19 and back ones in bits 20 to 31. A depth word of
      // 0x12345681 gives front 0x456 and back 0x123; with bit 7 clear, the back would also be
      // 0x456.
      request.front_stencil = (depth >> 8) & 0xFFF;
      request.back_stencil = back_face ? depth >> 20 : request.front_stencil;
      request.stencil_reference = w[kStencilRefMask] & 0xFF;
      request.stencil_read_mask = (w[kStencilRefMask] >> 8) & 0xFF;
      request.stencil_write_mask = (w[kStencilRefMask] >> 16) & 0xFF;
    }
    // All six scale and offset enables must be set, because the viewport below is computed from
    // all six values.
    if ((w[kVteControl] & 0x3F) != 0x3F) return refuse("viewport-transform-uncovered");
    // Alpha test.
    std::uint32_t alpha_mode = 0;
    // Functions 4 and 6 share mode 2, function 7 keeps mode 0 as if the test were off, and the
    // rest are refused. The reference has to be finite only where it is used.
    if (Bit(colour, 3)) {
      const std::uint32_t function = colour & 7;
      if (function == 4 || function == 6) {
        alpha_mode = 2;
        if (!FiniteWord(w[kAlphaRef])) return refuse("alpha-ref-uncovered");
      } else if (function != 7) {
        return refuse("alpha-func-uncovered");
      }
    }
    request.alpha_to_coverage = static_cast<std::uint8_t>(Bit(colour, 4));
    request.blend_control = w[kBlendControl0];
    request.color_write_mask = w[kColorMask] & 0xF;
    for (std::size_t i = 0; i < 4; ++i) request.blend_factor[i] = AsFloat(w[kBlendRed + i]);
    request.depth_enable = static_cast<std::uint8_t>(Bit(depth, 1));
    // Depth writes need the depth test enabled as well, so the write bit alone yields 0.
    request.depth_write = static_cast<std::uint8_t>(Bit(depth, 1) & Bit(depth, 2));
    request.depth_function = (depth >> 4) & 7;
    request.cull_front = static_cast<std::uint8_t>(Bit(mode, 0));
    request.cull_back = static_cast<std::uint8_t>(Bit(mode, 1));
    request.front_counter_clockwise = static_cast<std::uint8_t>(Bit(mode, 2) ^ 1);
    // Polygon offset: the back offset stands in when the front faces are culled.
    float scale = 0.0f;
    float offset = 0.0f;
    if (Bit(mode, 11) && !request.cull_front) {
      scale = AsFloat(w[kPolygonOffsetFrontScale]);
      offset = AsFloat(w[kPolygonOffsetFrontScale + 1]);
    }
    // Also applies when the front offset is disabled or both of its values are zero. A non-zero
    // front offset wins for both faces, since the request carries a single bias.
    if (Bit(mode, 12) && scale == 0.0f && offset == 0.0f && !request.cull_back) {
      scale = AsFloat(w[kPolygonOffsetFrontScale + 2]);
      offset = AsFloat(w[kPolygonOffsetFrontScale + 3]);
    }
    // Must precede DepthBias, whose integer cast needs a real number.
    if (!std::isfinite(scale) || !std::isfinite(offset))
      return refuse("polygon-offset-not-finite");
    request.depth_bias = DepthBias(offset, Bit(w[kDepthInfo], 16) != 0);
    // One sixteenth of the register value: a scale of 16 becomes 1.0.
    request.slope_scaled_depth_bias = scale * 0.0625f;
    // Viewport and scissor.
    const float xs = std::fabs(AsFloat(w[kViewportXScale]));
    const float xo = AsFloat(w[kViewportXScale + 1]);
    const float ys = std::fabs(AsFloat(w[kViewportXScale + 2]));
    const float yo = AsFloat(w[kViewportXScale + 3]);
    const float zs = AsFloat(w[kViewportXScale + 4]);
    const float zo = AsFloat(w[kViewportXScale + 5]);
    // Centre and half-size become corner and size. With x scale and offset 640, y scale -360 and y
    // offset 360, this gives 0, 0, 1280, 720. Absolute values keep the size non-negative; a wrong
    // sign is refused by UncoveredField.
    request.viewport = {xo - xs, yo - ys, 2.0f * xs, 2.0f * ys, zo, zo + zs};
    // For that viewport these are 1/1280 and -1/720, the minus flipping y. An empty side gives 0
    // rather than a division by zero.
    entry.reciprocal = {2.0f * xs > 0.0f ? 1.0f / (2.0f * xs) : 0.0f, 2.0f * ys > 0.0f ? -1.0f / (2.0f * ys) : 0.0f};
    const std::uint32_t top_left = w[kScissorTopLeft];
    const std::uint32_t bottom_right = w[kScissorBottomRight];
    // Each corner packs x in the low half and y in the high half, 15 bits each: 0x00100020 is x
    // 32, y 16.
    request.scissor = {static_cast<std::int32_t>(top_left & 0x7FFF), static_cast<std::int32_t>((top_left >> 16) & 0x7FFF),
                       static_cast<std::int32_t>(bottom_right & 0x7FFF),
                       static_cast<std::int32_t>((bottom_right >> 16) & 0x7FFF)};
    // Kept rather than returned at once, so that the entry can become valid and the clip-plane
    // check can still come first.
    entry.uncovered = UncoveredField(draw, targets);
    entry.clip_enables = w[kClipControl] & 0x3F;
    entry.alpha_mode = alpha_mode;
    entry.alpha_ref = AsFloat(w[kAlphaRef]);
    // Saved before the variant choice below can force alpha-to-coverage, so the cached value stays
    // the one from the registers.
    StoreRenderStateBlock(request, entry.block);
    entry.valid = true;
  }

  // The pixel shader's variant.
  result.spec = entry.alpha_mode;
  // Repeated on hits as well, because the pixel variant mask is not part of the key. A depth-only
  // draw keeps the plain alpha mode.
  if (entry.alpha_mode != 0 && !draw.depth_only) {
    result.spec = targets.TransparencyAntialiasing(entry.alpha_mode, draw.pixel_variant_mask,
                                                   targets.SampleCount(draw.targets[0]), request.blend_control);
    // A variant other than the plain alpha mode works through coverage, so it is switched on even
    // when the register bit is clear.
    if (result.spec != entry.alpha_mode) request.alpha_to_coverage = 1;
  }
  result.clip_enables = entry.clip_enables;
  // The stored block does not include the binding block, so these floats are written on hits and
  // misses alike.
  request.SetBlockFloat(kBlockViewportReciprocal, entry.reciprocal[0]);
  request.SetBlockFloat(kBlockViewportReciprocal + 1, entry.reciprocal[1]);
  request.SetBlockFloat(kBlockAlphaReference, entry.alpha_ref);

  // Plane values are outside the key too, so they are copied and checked for each draw that
  // enables a plane. The block index counts words, hence the factor of 4.
  if (entry.clip_enables != 0) {
    std::memcpy(request.binding_block.data() + 4 * kBlockClipPlanes, draw.clip_planes.data(), 4 * kClipPlaneWords);
    static const bool diagnostics = DiagnosticsRequested();
    // The counter moves only when diagnostics are on, and the first eight such draws are
    // journalled.
    if (diagnostics && clip_plane_draws.fetch_add(1, std::memory_order_relaxed) < 8) {
      host::RecordJournal("native-d3d-clip-planes",
                          fmt::format("\"lr\":{},\"guest_thread\":{},{}", draw.lr, draw.guest_thread,
                                      DescribeClip(draw, request)));
    }
    // Checks all the plane words, including those of planes that are not enabled.
    if (!std::all_of(draw.clip_planes.begin(), draw.clip_planes.end(), FiniteWord))
      return DrawRefusal{"clip-plane-not-finite", DescribeClip(draw, request)};
  }

  if (entry.uncovered != nullptr) {
    const std::array<std::uint32_t, 4> colour_targets{draw.targets[0], draw.targets[1], draw.targets[2],
                                                      draw.targets[3]};
    return DrawRefusal{
        fmt::format("uncovered-{}", entry.uncovered),
        fmt::format("{},\"field\":\"{}\",\"clip_cntl\":{},\"modecontrol\":{},\"vtx_cntl\":{},\"window_offset\":{},"
                    "\"viewport\":[{}],\"render_targets\":[{}],\"samples\":{},\"blend_factor\":[{}]",
                    DescribeRenderState(), entry.uncovered, w[kClipControl], w[kRbModeControl], w[kVtxControl],
                    w[kWindowOffset], FloatList(request.viewport.data(), 6), fmt::join(colour_targets, ","),
                    targets.SampleCount(draw.targets[0]), FloatList(request.blend_factor.data(), 4))};
  }
  return std::nullopt;
}

// Gives JSON members without braces, taken from the calling thread's latest translation; before
// the first one they are all zero.
std::string DescribeRenderState() {
  return fmt::format(
      "\"depthcontrol\":{},\"blendcontrol0\":{},\"colorcontrol\":{},\"mode_cntl\":{},\"vte_cntl\":{},\"color_mask\":{},"
      "\"alpha_ref\":{},\"stencilrefmask\":{},\"stencilrefmask_bf\":{}",
      snapshot.depthcontrol, snapshot.blendcontrol0, snapshot.colorcontrol, snapshot.mode_cntl, snapshot.vte_cntl,
      snapshot.color_mask, FloatJson(snapshot.alpha_ref), snapshot.stencilrefmask, snapshot.stencilrefmask_bf);
}

// The plane words are copied bit for bit into floats for printing. The viewport comes from the
// request, so call this only after it has been filled.
std::string DescribeClip(const RenderStateDraw& draw, const DrawRequest& request) {
  std::array<float, kClipPlaneWords> planes;
  std::memcpy(planes.data(), draw.clip_planes.data(), sizeof(planes));
  return fmt::format("{},\"clip_cntl\":{},\"clip_planes\":[{}],\"target\":{},\"viewport\":[{}]", DescribeRenderState(),
                     draw.words[kClipControl], FloatList(planes.data(), planes.size()), draw.targets[0],
                     FloatList(request.viewport.data(), 6));
}

}  // namespace gpu

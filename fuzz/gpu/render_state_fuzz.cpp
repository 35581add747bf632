// Arbitrary render-state words, targets and fetch constants through render
// state and stream translation: each input gives a request or a named
// refusal whose detail is a list of JSON members.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "gpu/d3d/render_state.h"
#include "gpu/d3d/streams.h"

namespace {

// Fixed answers in place of real targets: no format is reported uncovered and the mode comes back
// unchanged, so only the sample count varies.
class FixedTargets final : public gpu::RenderStateTargets {
 public:
  std::uint32_t samples = 1;
  std::optional<std::string_view> UncoveredFormat(std::uint32_t, std::uint32_t, std::uint32_t) const override {
    return std::nullopt;
  }
  std::uint32_t SampleCount(std::uint32_t) const override { return samples; }
  std::uint32_t TransparencyAntialiasing(std::uint32_t mode, std::uint32_t, std::uint32_t,
                                         std::uint32_t) const override {
    return mode;
  }
};

// Stands in for guest memory: it ignores the address and key, supplies as many zero bytes as
// needed and always succeeds.
bool InlineBind(std::uint8_t*, const gpu::BufferKey&, std::uint32_t needed, std::uint64_t, gpu::BufferBinding& binding,
                std::string&) {
  binding.bytes.assign(needed, 0);
  binding.max_index = 7;
  return true;
}

// The detail holds bare members, so braces are added before parsing: "capture":{} is checked as
// {"capture":{}}. An empty detail passes, an empty reason does not.
void CheckRefusal(const gpu::DrawRefusal& refusal) {
  if (refusal.reason.empty()) std::abort();
  if (!refusal.detail.empty() && !nlohmann::json::accept("{" + refusal.detail + "}")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is copied straight over this layout, so reordering members changes what saved inputs
  // mean.
  struct Input {
    gpu::RenderStateWords words;
    std::array<std::uint32_t, gpu::kTargetSlots> targets;
    std::array<std::uint32_t, gpu::kTargetSlots> bases;
    std::array<std::uint32_t, gpu::kClipPlaneWords> clip;
    std::array<std::uint32_t, 8> fetch;
    std::uint32_t flags, count, start, samples;
  } in{};
  std::memcpy(&in, data, std::min(size, sizeof(in)));

  // Kept across inputs, so a translation can meet entries made by earlier ones.
  static gpu::RenderStateCache cache;
  FixedTargets targets;
  // Covers 0 to 7, including values such as 3 that are no usual sample count.
  targets.samples = in.samples & 7;
  gpu::RenderStateDraw draw;
  draw.words = in.words;
  draw.targets = in.targets;
  draw.edram_bases = in.bases;
  draw.clip_planes = in.clip;
  draw.depth_only = (in.flags & 1) != 0;
  draw.strip = (in.flags & 2) != 0;
  draw.pixel_variant_mask = in.flags >> 8;
  gpu::DrawRequest request;
  gpu::RenderStateResult result;
  if (auto refusal = gpu::TranslateRenderState(draw, targets, cache, request, result)) CheckRefusal(*refusal);

  std::array<std::uint32_t, 2 * gpu::kFetchConstants> fetch{};
  // Fills the first four constants, two words each; the rest stay zero.
  std::copy(in.fetch.begin(), in.fetch.end(), fetch.begin());
  gpu::VertexLayout layout;
  layout.fetch_constants = {0, 1, gpu::kInlineFetchConstant};
  // The mask yields multiples of four up to 252: flags of 0x57 give a stride of 84. The same bits
  // also feed the descriptor and the draw kind, so these vary together.
  layout.strides = {in.flags & 0xFC, 20, 20};
  gpu::VertexFetchDescriptor descriptor;
  descriptor.swapped = static_cast<std::uint8_t>((in.flags >> 2) & 1);
  descriptor.input_slot = (in.flags >> 3) & 3;
  // Three bits less one give -1 to 6.
  descriptor.texcoord_index = static_cast<std::int32_t>((in.flags >> 5) & 7) - 1;
  layout.fetches = {descriptor};
  gpu::StreamDraw streams;
  streams.indexed = (in.flags & 4) != 0;
  // Indexed wins when both flags are set, so the two are never true together.
  streams.inline_build = (in.flags & 16) != 0 && !streams.indexed;
  streams.count = streams.inline_build ? 6 : in.count & 0x3FFFF;
  streams.start_vertex = in.start & 0xFFFFFF;
  // One input word serves three ranges: 0xFFFFFFFF gives start index 4294967295, start vertex
  // 16777215 and base vertex -1.
  streams.start_index = in.start;
  streams.base_vertex = static_cast<std::int32_t>(in.start);
  streams.index_header = in.targets[1];
  streams.index_common = in.targets[2];
  streams.index_address = in.targets[3];
  streams.inline_vertices = in.targets[4];
  streams.fetch_words = fetch.data();
  streams.layout = &layout;
  // Must itself be a valid member, or CheckRefusal would abort on a detail that includes it.
  streams.capture_text = [] { return std::string("\"capture\":{}"); };
  gpu::DrawRequest stream_request;
  gpu::StreamResult stream_result;
  if (auto refusal = gpu::TranslateStreams(streams, stream_request, stream_result, InlineBind)) CheckRefusal(*refusal);
  return 0;
}

// Slots 29 and 34: the title's translated draws. A draw checks its inputs,
// finds or creates its pipeline, makes its textures resident with view and
// sampler slots named in the binding block, uploads its inline geometry,
// constants and block in one piece, records only the state that changed in
// the batch and issues one indexed draw.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "gpu/backend/constant_shadow.h"
#include "gpu/backend/draw_descriptions.h"
#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/output_passes.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"
#include "gpu/host/fnv1a.h"
#include "gpu/host/measurement.h"
#include "gpu/host/pipeline_keys.h"
#include "gpu/host/title_loading.h"

namespace gpu::d3d12 {
namespace {

// Registers 0 to 15 take a 2D or a cube texture; 16 to 19 take 2D only, because the binding block
// has no cube words for them.
constexpr std::uint32_t kTextureRegisters = 20;
constexpr std::size_t kMaxStreams = 8;
// Inline streams and indices are padded to this, so the constants placed after them start on the
// 256-byte boundary D3D12 demands of a constant buffer address.
constexpr std::uint64_t kPlaceAlignment = 256;
// The size of a draw's whole upload is rounded up to this, which is also D3D12's placement
// alignment for texture data.
constexpr std::uint64_t kTextureAlignment = 512;
constexpr std::uint64_t kBindingBlockBytes = 512;
// The hash reads raw bytes, so padding would let equal samplers get different keys. Thirteen
// four-byte fields make 52 bytes and leave no room for any.
static_assert(sizeof(D3D12_SAMPLER_DESC) == 52, "the sampler key hashes the description's 52 bytes");

// Returns false so that a caller can return the call itself. `extra` must be ready-made JSON
// members without a leading comma, and `reason` goes in unescaped, so it must hold no quotes.
bool DrawRefusal(std::string& report, std::string_view reason, std::uint32_t hresult, const std::string& extra = {}) {
  report = fmt::format(R"({{"drawn":false,"reason":"{}","hresult":{}{}{}}})", reason, hresult,
                       extra.empty() ? "" : ",", extra);
  return false;
}

// The draw's name for a refusal of the texture upload it made: the same step,
// "native-draw-" in place of "native-upload-".
std::string DrawReason(const std::string& upload_report) {
  // Takes the text between the marker and the next quote. The prefix "native-upload-" is 14
  // characters long, so "native-upload-x" becomes "native-draw-x"; a reason with another prefix
  // passes through unchanged.
  const std::string marker = R"("reason":")";
  const std::size_t at = upload_report.find(marker);
  if (at == std::string::npos) return "native-draw-texture-create";
  const std::size_t begin = at + marker.size();
  std::string reason = upload_report.substr(begin, upload_report.find('"', begin) - begin);
  if (reason.rfind("native-upload-", 0) == 0) reason = "native-draw-" + reason.substr(14);
  return reason;
}

// The marker is 10 characters long, so parsing starts at the first digit and stops at the first
// character that is not one. A report without the field yields kEFail.
std::uint32_t UploadHresult(const std::string& upload_report) {
  const std::size_t at = upload_report.find(R"("hresult":)");
  return at == std::string::npos ? kEFail : static_cast<std::uint32_t>(std::stoul(upload_report.substr(at + 10)));
}

// Works for any nonzero alignment, not just powers of two. With 256, a value of 300 gives 512, 256
// stays 256 and 0 stays 0.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

bool ModuleOk(const PipelineShader& shader) {
  return shader.package_kind == 0 && shader.module && !shader.module->empty();
}

// The shader checks Draw and PrepareBatch share.
bool ShadersOk(const DrawRequest& r) {
  if (!ModuleOk(r.vertex_shader)) return false;
  // A depth-only draw must carry no pixel module at all; one that is present refuses the draw
  // instead of being ignored.
  return r.depth_only != 0 ? r.pixel_shader.module == nullptr : ModuleOk(r.pixel_shader);
}

// Zero means the request brings no layout value, and the hash of its elements stands in. That path
// dereferences vertex_elements, so callers check the pointer first.
std::uint64_t LayoutValue(const DrawRequest& r) {
  return r.layout != 0 ? r.layout : HashVertexElements(*r.vertex_elements);
}

// Codes 1 to 4 become D3D12's 2 to 5: mirror, clamp, border and mirror once. Every other code, 0
// included, becomes 1, which is wrap.
UINT AddressMode(std::uint8_t code) { return code >= 1 && code <= 4 ? code + 1u : 1u; }

D3D12_SAMPLER_DESC SamplerOf(const DrawTexture& t) {
  D3D12_SAMPLER_DESC desc{};
  // Builds the D3D12_FILTER value from its bits: 0x10 is linear minification, 0x4 linear
  // magnification and 0x1 linear mip. All three give 0x15, trilinear. Anisotropic replaces the
  // whole value with 0x55, whatever the three filters say.
  desc.Filter = t.anisotropic != 0 ? 0x55u
                                   : (t.min_filter == 1 ? 0x10u : 0u) | (t.mag_filter == 1 ? 0x4u : 0u) |
                                         (t.mip_filter == 1 ? 0x1u : 0u);
  desc.AddressU = AddressMode(t.address[0]);
  desc.AddressV = AddressMode(t.address[1]);
  desc.AddressW = AddressMode(t.address[2]);
  desc.MipLODBias = t.mip_lod_bias;
  desc.MaxAnisotropy = t.max_anisotropy;
  desc.ComparisonFunc = 1;  // never
  std::copy(t.border_color.begin(), t.border_color.end(), desc.BorderColor);
  desc.MinLOD = t.min_lod;
  desc.MaxLOD = t.max_lod;
  return desc;
}

// Order counts: the same views bound to different stream slots compare as different.
bool SameViews(const std::vector<D3D12_VERTEX_BUFFER_VIEW>& a, const std::vector<D3D12_VERTEX_BUFFER_VIEW>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.BufferLocation == y.BufferLocation && x.SizeInBytes == y.SizeInBytes &&
                  x.StrideInBytes == y.StrideInBytes;
         });
}

// How much of the previous draw's state this draw shares: the same state, the
// same streams as well, and indices that continue the previous draw's.
void MeasureSameState(State& s, bool first, bool skipped, bool uploads, std::uint64_t operations_before,
                      const std::array<std::uint8_t, 512>& block, std::int32_t base_vertex) {
  // This is a reference into the snapshot that the last statement overwrites, so every comparison
  // has to come before that assignment.
  const State::DrawSnapshot& last = s.draw_snapshot;
  const DrawCache& now = s.open_batch.draw;
  const DrawCache& then = last.cache;
  // The snapshot stores the operation count as it stands after its draw, so equality with
  // operations_before means nothing else was counted in between. Both draws must be triangle
  // lists, as strips cannot be joined by appending their indices.
  const bool same_state =
      !uploads && !skipped && !first && last.fence == s.open_batch.fence_value &&
      now.topology == D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST && last.operations == operations_before &&
      then.topology == D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST && then.pipeline == now.pipeline &&
      then.color == now.color && then.depth == now.depth && then.color_view == now.color_view &&
      then.depth_view == now.depth_view && then.viewport == now.viewport &&
      std::memcmp(&then.scissor, &now.scissor, sizeof(now.scissor)) == 0 &&
      then.constant_buffers[0] == now.constant_buffers[0] && then.constant_buffers[1] == now.constant_buffers[1] &&
      last.block == block && then.blend_factor == now.blend_factor && then.stencil_reference == now.stencil_reference;
  const bool same_streams = same_state && SameViews(then.vertex_buffers, now.vertex_buffers);
  // The previous index range must end exactly where this one starts: 24 bytes at 0x1000 are
  // continued by a buffer at 0x1018. Base vertex and index format must match too, or the joined
  // indices would read other vertices.
  const bool fusable = same_streams && last.base_vertex == base_vertex &&
                       then.index_buffer.Format == now.index_buffer.Format &&
                       then.index_buffer.BufferLocation + then.index_buffer.SizeInBytes ==
                           now.index_buffer.BufferLocation;
  static const int same_state_counter = CounterIndex("draws_same_state");
  static const int same_streams_counter = CounterIndex("draws_same_streams");
  static const int fusable_counter = CounterIndex("draws_fusable");
  AddCounter(same_state_counter, same_state ? 1 : 0);
  AddCounter(same_streams_counter, same_streams ? 1 : 0);
  AddCounter(fusable_counter, fusable ? 1 : 0);
  // A skipped draw stores fence 0 in place of the batch's, so the next draw does not count as
  // sharing state with a draw that was never issued.
  s.draw_snapshot = {skipped ? 0 : s.open_batch.fence_value, operations_before + 1, now, block, base_vertex};
}

// A texture of the draw, resident with its slots.
struct BoundTexture {
  // The pointers lead into the texture's own entry, so the barriers and the fence stamp made after
  // the texture loop update the owner. The entries must stay in place until the draw ends.
  ID3D12Resource* resource = nullptr;
  D3D12_RESOURCE_STATES* state = nullptr;
  std::uint64_t* last_use = nullptr;
};

// Frees a view slot written for another object the GPU may still read.
void RetireStaleView(State& s, std::uint32_t& view, const void*& view_of, const void* object,
                     std::uint64_t last_use) {
  // Nothing to retire when there is no slot, when the slot already describes this object, or when
  // it was never written.
  if (view == 0 || view_of == object || view_of == nullptr) return;
  // A descriptor must not change while the GPU can still read it, so the slot goes to the open
  // batch's free list and the caller takes a new one. If the GPU is done with it, the slot stays
  // and is simply overwritten.
  if (s.InUse(last_use, s.CompletedValue())) {
    s.open_batch.views_to_free.push_back(view);
    view = 0;
    view_of = nullptr;
  }
}

}  // namespace

// Works in three stages: checks and pipeline, then textures and the upload, then recording against
// the batch's DrawCache. Any failure returns false with a JSON reason in `report`. `sequence`
// stays 0 until the commands are recorded, then holds the fence value of the batch that took them.
bool Backend::Draw(const DrawRequest& r, std::uint64_t& sequence, std::string& report) {
  static const int draw_slot = SlotIndex("engine_draw");
  SlotTimer timer(draw_slot);
  State& s = *state_;
  sequence = 0;
  if (!s.MayRecord()) return DrawRefusal(report, "native-draw-owner-or-state", kEFail);

  Surface* color = nullptr;
  // Only a depth-only draw with key 0 goes without a color surface. A depth-only draw that names
  // one still has it looked up, checked and bound.
  if (!(r.depth_only != 0 && r.color_surface_key == 0)) {
    const auto found = s.surfaces.find(r.color_surface_key);
    if (found == s.surfaces.end() || found->second.depth()) {
      return DrawRefusal(report, "native-draw-color-surface-unknown", kEFail);
    }
    color = &found->second;
  }
  Surface* depth = nullptr;
  if (r.depth_enable != 0 || r.stencil_enable == 1) {
    const auto found = s.surfaces.find(r.depth_surface_key);
    // The depth surface may be larger than the color surface but not smaller, and the sample
    // counts must match, as D3D12 requires of targets bound together.
    if (found == s.surfaces.end() || !found->second.depth() ||
        (color != nullptr && (found->second.effective.samples != color->effective.samples ||
                              found->second.effective.width < color->effective.width ||
                              found->second.effective.height < color->effective.height))) {
      return DrawRefusal(report, "native-draw-depth-surface", kEFail);
    }
    depth = &found->second;
  } else if (r.depth_only != 0) {
    return DrawRefusal(report, "native-draw-depth-only-without-depth", kEFail);
  }
  // Never null here: color is missing only for a depth-only draw, and such a draw without a depth
  // surface was refused just above.
  Surface& target = color != nullptr ? *color : *depth;
  if (!ShadersOk(r)) return DrawRefusal(report, "native-draw-shaders", kEFail);
  if (r.index_count == 0) return DrawRefusal(report, "native-draw-indices", kEFail);
  // Format 0 means two bytes per index and format 1 four, so 36 indices take 72 or 144 bytes.
  // Widening to 64 bits first keeps a large count from overflowing in the shift.
  const std::uint64_t index_bytes = std::uint64_t{r.index_count} << (r.index_format + 1);
  HostBuffer* index_buffer = nullptr;
  if (r.index_buffer_key != 0) {
    const auto found = s.buffers.find(r.index_buffer_key);
    // The offset is compared with the size before the subtraction, so the unsigned difference
    // cannot wrap to a huge value and let an oversized range through.
    if (found == s.buffers.end() || !found->second.resource || found->second.size < r.index_offset ||
        index_bytes > found->second.size - r.index_offset) {
      return DrawRefusal(report, "native-draw-index-buffer", kEFail);
    }
    index_buffer = &found->second;
  } else if (r.inline_indices.size() < index_bytes) {
    return DrawRefusal(report, "native-draw-indices", kEFail);
  }
  // The upper limit protects the fixed arrays of kMaxStreams entries, which are indexed by stream
  // number from here on.
  if (r.streams.empty() || r.streams.size() > kMaxStreams || !r.vertex_elements || r.vertex_elements->empty()) {
    return DrawRefusal(report, "native-draw-vertex-input", kEFail);
  }
  std::array<HostBuffer*, kMaxStreams> stream_buffers{};
  for (std::size_t i = 0; i < r.streams.size(); ++i) {
    const DrawStream& stream = r.streams[i];
    // Key 0 marks a stream whose bytes come inline. Its entry stays null, and that null is what
    // later selects the upload path for the stream.
    if (stream.buffer_key == 0) continue;
    const auto found = s.buffers.find(stream.buffer_key);
    if (found == s.buffers.end() || !found->second.resource || stream.length == 0 ||
        stream.offset > found->second.size || stream.length > found->second.size - stream.offset) {
      return DrawRefusal(report, "native-draw-stream-buffer", kEFail);
    }
    stream_buffers[i] = &found->second;
  }
  // Only streams that an element reads must have a stride and data; an unreferenced inline stream
  // may be empty.
  for (const VertexElement& element : *r.vertex_elements) {
    if (element.stream >= r.streams.size() || r.streams[element.stream].stride == 0 ||
        (stream_buffers[element.stream] == nullptr && r.streams[element.stream].inline_bytes.empty())) {
      return DrawRefusal(report, "native-draw-vertex-element", kEFail);
    }
  }
  const char* reason = "";
  std::uint32_t hresult = 0;
  // The code below uses the pipeline set, the root signature and the descriptor heaps without
  // checking them, so a failure here has to end the draw.
  if (!s.EnsureDrawLayer(reason, hresult)) return DrawRefusal(report, reason, hresult);

  // The pipeline.
  const std::uint64_t layout = LayoutValue(r);
  PipelineStateBlock block;
  // The block depends on the sample count and on which targets are bound, and it goes into the
  // key. The same shaders on a target with another sample count therefore get a pipeline of their
  // own.
  if (!FillPipelineState(r, target.effective.samples, depth != nullptr, color != nullptr, block)) {
    return DrawRefusal(report, "native-draw-topology-uncovered", kEFail);
  }
  const std::uint64_t key = HashPipelineDesc(r.vertex_shader.name, r.pixel_shader.name, layout, block);
  // For a new key this leaves an empty entry in the map, and the empty pointer is the test for a
  // missing pipeline. Each path below must fill the entry or erase it.
  auto entry = s.pipeline_map.try_emplace(key).first;
  const bool pipeline_created = !entry->second;
  bool skipped = false;
  if (pipeline_created) {
    static const int pipeline_slot = SlotIndex("engine_pipeline");
    SlotTimer pipeline_timer(pipeline_slot);
    const std::uint64_t pair = HashShaderPair(r.vertex_shader.name, r.pixel_shader.name, layout);
    // Three outcomes are handled: an origin with a ready pipeline, a nonzero skip that drops the
    // draw call, or neither, in which case the pipeline is created here while the draw waits.
    const PipelineAcquire acquired = s.pipelines->Acquire(key, pair, r.pipeline_mode);
    entry->second = acquired.pipeline;
    const char* origin = acquired.origin;
    std::uint32_t create_us = 0;
    if (acquired.post) s.pipelines->Post(key, DescribeDraw(r, layout, block), false, true);
    if (origin == nullptr && acquired.skip == 0) {
      const auto began = std::chrono::steady_clock::now();
      const std::vector<std::uint8_t> no_pixel;
      const NativeResult created =
          CreateSetPipeline(s.device->d3d12Device(), s.draw_root.Get(), block, *r.vertex_elements,
                            *r.vertex_shader.module, r.depth_only != 0 ? nullptr : r.pixel_shader.module.get(),
                            entry->second);
      if (!created.success) {
        // Without the erase, the empty entry would stay in the map and be counted among the
        // pipelines in the report.
        s.pipeline_map.erase(key);
        return DrawRefusal(report, created.reason, static_cast<std::uint32_t>(created.code));
      }
      create_us = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count());
      origin = s.pipelines->NoteCreated(acquired, pair, create_us);
    }
    if (acquired.skip != 0) {
      // With the entry gone, the next draw with this key asks Acquire again and can pick up a
      // pipeline that has become ready by then.
      s.pipeline_map.erase(key);
      skipped = true;
    } else {
      s.pipeline_records.push_back({key, layout, r.vertex_shader.name, r.pixel_shader.name, r.vertex_elements, block,
                                    origin != nullptr ? origin : "created", create_us, host::LastResourceKey()});
    }
  }
  ID3D12PipelineState* pipeline =
      skipped ? nullptr : static_cast<ID3D12PipelineState*>(s.pipeline_map.at(key).get());

  // The batch opens only after the request checks and the pipeline. Its fence value then stamps
  // the samplers, textures, buffers and constants this draw uses.
  if (!s.OpenBatch(reason, hresult)) return DrawRefusal(report, reason, hresult);
  ID3D12Device* d3d = s.device->d3d12Device();

  // Textures: resident copies with their view and sampler slots in the block.
  std::array<std::uint8_t, 512> binding = r.binding_block;
  // Word n lies at byte 4n, so word 70 is byte 280. Copying bytes avoids reading the array through
  // a pointer of another type.
  const auto put_word = [&](std::size_t word, std::uint32_t value) { std::memcpy(&binding[4 * word], &value, 4); };
  const auto put_float = [&](std::size_t word, float value) { std::memcpy(&binding[4 * word], &value, 4); };
  // Words 70 and 71 hold the reciprocals of the render scale: a scale of 2 stores 0.5. The scale
  // must not be 0.
  put_float(70, 1.0f / s.mode.scale_x);
  put_float(71, 1.0f / s.mode.scale_y);
  std::vector<BoundTexture> bound;
  bool any_upload = false;
  std::string texture_reports;
  for (const DrawTexture& t : r.textures) {
    const std::uint32_t reg = t.texture_register;
    if (reg >= kTextureRegisters || (reg >= 16 && t.cube != 0)) {
      return DrawRefusal(report, "native-draw-texture-register", kEFail);
    }
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Shader4ComponentMapping = EncodeComponentMapping(t.swizzle[0], t.swizzle[1], t.swizzle[2], t.swizzle[3]);
    ID3D12Resource* object = nullptr;
    std::uint32_t* slot = nullptr;
    const void** view_of = nullptr;
    BoundTexture use;
    bool uploaded = false;
    if (t.resolved != 0) {
      const auto found = s.textures.find(t.key);
      if (found == s.textures.end() || !found->second.texture || !found->second.content_defined) {
        return DrawRefusal(report, "native-draw-resolved-texture-undefined", kEFail);
      }
      OwnTexture& own = found->second;
      object = own.texture.Get();
      // Has to run before the slot is read below, because it may set the slot to 0 and so make
      // this draw take a fresh one.
      RetireStaleView(s, own.view, own.view_of, object, own.last_use);
      slot = &own.view;
      view_of = &own.view_of;
      view.Format = object->GetDesc().Format;
      view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
      view.Texture2D = {0, 1, 0, 0.0f};
      use = {object, &own.state, &own.last_use};
    } else {
      if (t.width < 1 || t.width > 8192 || t.height < 1 || t.height > 8192 || t.levels < 1 || t.levels > 13) {
        return DrawRefusal(report, "native-draw-texture-description", kEFail);
      }
      // A cube needs six faces per level, so 10 levels make 60 subresources. With any other count
      // nothing is uploaded, and a copy already held under the key has to serve.
      const std::size_t expected = std::size_t{t.levels} * (t.cube != 0 ? 6 : 1);
      if (t.subresources.size() == expected) {
        std::string uploaded_report;
        if (!UploadTexture(UploadOf(t), uploaded_report)) {
          return DrawRefusal(report, DrawReason(uploaded_report), UploadHresult(uploaded_report));
        }
        // The upload can succeed without having copied anything, so only the start of its report
        // tells whether data moved.
        uploaded = uploaded_report.rfind(R"({"uploaded":true)", 0) == 0;
      }
      const auto found = s.sampled.find(t.key);
      // A copy newer than the requested version is accepted; an older one is refused rather than
      // drawn with outdated contents.
      if (found == s.sampled.end() || !found->second.resource || found->second.version < t.version) {
        return DrawRefusal(report, "native-draw-texture-data-missing", kEFail);
      }
      SampledCopy& copy = found->second;
      object = copy.resource.Get();
      slot = &copy.view;
      view_of = &copy.view_of;
      view.Format = static_cast<DXGI_FORMAT>(SupportedTextureFormat(copy.format));
      if (copy.cube != 0) {
        view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURECUBE;
      } else {
        view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
      }
      // Also fills the cube case: in the view's union both layouts start with the first mip and
      // the level count, and the zero that follows reads as a minimum LOD of 0 for a cube.
      view.Texture2D = {0, copy.levels, 0, 0.0f};
      use = {object, &copy.state, &copy.last_use};
    }
    // Slot 0 stands for "no slot yet", so a texture takes one on its first use and keeps it for
    // later draws.
    if (*slot == 0 && !s.TakeView(*slot)) {
      return DrawRefusal(report, "native-draw-views-exhausted", kEFail, s.ViewsReport());
    }
    const bool view_written = *view_of != object;
    if (view_written) {
      d3d->CreateShaderResourceView(object, &view, s.CpuHandle(s.view_heap.Get(), *slot));
      *view_of = object;
    }

    const D3D12_SAMPLER_DESC sampler = SamplerOf(t);
    const std::uint64_t sampler_key = Fnv1a64(kFnvOffsetBasis, &sampler, sizeof(sampler));
    if (s.sampler_keys.empty()) {
      s.sampler_keys.assign(kDrawSamplers, 0);
      s.sampler_last_use.assign(kDrawSamplers, 0);
    }
    auto cached = s.sampler_cache.find(sampler_key);
    const bool sampler_created = cached == s.sampler_cache.end();
    if (sampler_created) {
      // Slots are handed out from 1 up, so the first sampler gets slot 1. Once the cache holds
      // kDrawSamplers - 1 entries, each addition replaces another one; the size then stays the
      // same and this branch keeps searching.
      std::uint32_t sampler_slot = static_cast<std::uint32_t>(s.sampler_cache.size()) + 1;
      if (sampler_slot >= kDrawSamplers) {
        const std::uint64_t completed = s.CompletedValue();
        sampler_slot = 0;
        for (std::uint32_t i = 1; i < kDrawSamplers; ++i) {
          if (!s.InUse(s.sampler_last_use[i], completed)) {
            sampler_slot = i;
            break;
          }
        }
        if (sampler_slot == 0) return DrawRefusal(report, "native-draw-samplers-exhausted", kEFail);
        // The old key must go before the slot is rewritten, or a later draw with the old
        // description would find the slot and sample with the new settings.
        s.sampler_cache.erase(s.sampler_keys[sampler_slot]);
      }
      cached = s.sampler_cache.emplace(sampler_key, sampler_slot).first;
      s.sampler_keys[sampler_slot] = sampler_key;
      d3d->CreateSampler(&sampler, s.CpuHandle(s.sampler_heap.Get(), sampler_slot));
    }
    const std::uint32_t sampler_slot = cached->second;
    // Stamped on a cache hit as well, since the search for a free slot judges by this value
    // whether the GPU may still need the sampler.
    s.sampler_last_use[sampler_slot] = s.open_batch.fence_value;

    if (reg < 16) {
      // Register 3 puts a 2D view in word 3 or a cube view in word 35, and its sampler in word 51.
      // Register 17 uses words 73 and 77.
      put_word(t.cube != 0 ? 32 + reg : reg, *slot);
      put_word(48 + reg, sampler_slot);
    } else {
      put_word(72 + (reg - 16), *slot);
      put_word(76 + (reg - 16), sampler_slot);
    }
    if (r.report != 0) {
      texture_reports += fmt::format(
          R"({}{{"reg":{},"key":{},"resolved":{},"view":{},"view_written":{},"sampler":{},"sampler_created":{},)"
          R"("uploaded":{},"format":{},"size":[{},{}],"levels":{},"version":{}}})",
          texture_reports.empty() ? "" : ",", reg, t.key, t.resolved != 0, *slot, view_written, sampler_slot,
          sampler_created, uploaded, t.format, t.width, t.height, t.levels, t.version);
    }
    any_upload = any_upload || uploaded;
    bound.push_back(use);
  }

  // Constants and the one upload of the draw.
  if (!MergeDrawConstants(r.vertex_constants, r.vertex_constant_deltas, r.pixel_constants, r.pixel_constant_deltas,
                          *reinterpret_cast<std::uint8_t(*)[kConstantShadowBytes]>(s.vertex_shadow.data()),
                          *reinterpret_cast<std::uint8_t(*)[kConstantShadowBytes]>(s.pixel_shadow.data()))) {
    return DrawRefusal(report, "native-draw-constants", kEFail);
  }
  static const int constant_bytes = CounterIndex("constant_bytes");
  AddCounter(constant_bytes, r.vertex_constants.size() + r.pixel_constants.size() + r.vertex_constant_deltas.size() +
                                 r.pixel_constant_deltas.size());
  // Lays out the upload as inline streams, inline indices, vertex constants, pixel constants and
  // block, leaving out what is not needed. One 300-byte stream takes 512 bytes, 72 bytes of
  // indices then bring the place to 768, and the vertex constants start there.
  std::uint64_t place = 0;
  std::array<std::uint64_t, kMaxStreams> stream_places{};
  for (std::size_t i = 0; i < r.streams.size(); ++i) {
    if (stream_buffers[i] != nullptr) continue;
    stream_places[i] = place;
    place += RoundUp(r.streams[i].inline_bytes.size(), kPlaceAlignment);
  }
  const std::uint64_t index_place = place;
  if (index_buffer == nullptr) place = RoundUp(place + index_bytes, kPlaceAlignment);
  const State::ConstantUpload& last = s.last_constants;
  // Addresses are reused only inside the batch that uploaded them; a new batch uploads all three
  // pieces again.
  const bool same_batch = last.fence == s.open_batch.fence_value;
  // Version 0 means the request gives no version, so such constants are uploaded each time.
  const bool reuse_vertex = same_batch && r.vertex_constant_version != 0 &&
                            r.vertex_constant_version == last.vertex_version && last.vertex != 0;
  const bool reuse_pixel = same_batch && r.pixel_constant_version != 0 &&
                           r.pixel_constant_version == last.pixel_version && last.pixel != 0;
  // The block carries no version, so its patched bytes are compared in full, slots included.
  const bool reuse_block = same_batch && last.block != 0 && last.block_bytes == binding;
  const std::uint64_t vertex_place = place;
  if (!reuse_vertex) place += kConstantShadowBytes;
  const std::uint64_t pixel_place = place;
  if (!reuse_pixel) place += kConstantShadowBytes;
  const std::uint64_t block_place = place;
  if (!reuse_block) place += kBindingBlockBytes;
  const std::uint64_t total = RoundUp(place, kTextureAlignment);
  static const int upload_slot = SlotIndex("engine_upload");
  SlotTimer upload_timer(upload_slot);
  static const int upload_bytes = CounterIndex("upload_bytes");
  AddCounter(upload_bytes, total);
  UploadPage* page = nullptr;
  std::uint64_t page_offset = 0;
  if (!s.AllocateUpload(total, page, page_offset, hresult)) return DrawRefusal(report, "native-draw-upload", hresult);
  // The mapped pointer and the GPU address name the same piece, so one set of offsets serves both
  // the copies and the bindings.
  std::uint8_t* mapped = page->mapped + page_offset;
  const D3D12_GPU_VIRTUAL_ADDRESS base = page->address + page_offset;
  for (std::size_t i = 0; i < r.streams.size(); ++i) {
    if (stream_buffers[i] == nullptr) {
      std::memcpy(mapped + stream_places[i], r.streams[i].inline_bytes.data(), r.streams[i].inline_bytes.size());
    }
  }
  // Copies only what the index count needs; the inline data may be longer.
  if (index_buffer == nullptr) std::memcpy(mapped + index_place, r.inline_indices.data(), index_bytes);
  if (!reuse_vertex) std::memcpy(mapped + vertex_place, s.vertex_shadow.data(), kConstantShadowBytes);
  if (!reuse_pixel) std::memcpy(mapped + pixel_place, s.pixel_shadow.data(), kConstantShadowBytes);
  if (!reuse_block) std::memcpy(mapped + block_place, binding.data(), kBindingBlockBytes);
  upload_timer.Stop();

  // Record what changed.
  static const int record_slot = SlotIndex("engine_record");
  SlotTimer record_timer(record_slot);
  ID3D12GraphicsCommandList* list = s.list.Get();
  DrawCache& cache = s.open_batch.draw;
  // An invalid cache means the list holds none of this state yet. The pipeline and stencil
  // comparisons below do not look at `valid`, so their fields are reset here.
  if (!cache.valid) {
    cache.pipeline = nullptr;
    cache.stencil_valid = false;
  }
  if (pipeline != nullptr && pipeline != cache.pipeline) {
    list->SetPipelineState(pipeline);
    cache.pipeline = pipeline;
  }
  // Barriers wait until textures, constants and upload space are all settled, so a refusal above
  // leaves none of this draw's bindings in the list. They must still come before the targets are
  // bound and the draw is issued.
  for (const BoundTexture& use : bound) s.Transition(use.resource, *use.state, s.SampledState());
  if (color != nullptr) s.Transition(color->texture.Get(), color->state, D3D12_RESOURCE_STATE_RENDER_TARGET);
  if (depth != nullptr) s.Transition(depth->texture.Get(), depth->state, D3D12_RESOURCE_STATE_DEPTH_WRITE);
  const SIZE_T color_view = color != nullptr ? color->view_heap->GetCPUDescriptorHandleForHeapStart().ptr : 0;
  const SIZE_T depth_view = depth != nullptr ? depth->view_heap->GetCPUDescriptorHandleForHeapStart().ptr : 0;
  ID3D12Resource* color_resource = color != nullptr ? color->texture.Get() : nullptr;
  ID3D12Resource* depth_resource = depth != nullptr ? depth->texture.Get() : nullptr;
  if (!cache.valid || cache.color != color_resource || cache.depth != depth_resource ||
      cache.color_view != color_view || cache.depth_view != depth_view) {
    const D3D12_CPU_DESCRIPTOR_HANDLE color_handle{color_view}, depth_handle{depth_view};
    list->OMSetRenderTargets(color != nullptr ? 1 : 0, color != nullptr ? &color_handle : nullptr, 0,
                             depth != nullptr ? &depth_handle : nullptr);
    cache.color = color_resource;
    cache.depth = depth_resource;
    cache.color_view = color_view;
    cache.depth_view = depth_view;
  }
  const Viewport scaled = ScaleViewport(s.mode, {r.viewport[0], r.viewport[1], r.viewport[2], r.viewport[3]});
  const std::array<float, 6> viewport{scaled.x, scaled.y, scaled.width, scaled.height, r.viewport[4], r.viewport[5]};
  if (!cache.valid || cache.viewport != viewport) {
    const D3D12_VIEWPORT value{viewport[0], viewport[1], viewport[2], viewport[3], viewport[4], viewport[5]};
    list->RSSetViewports(1, &value);
    cache.viewport = viewport;
  }
  // Rounds halves away from zero: an edge at 101 with scale 1.5 is 151.5 and becomes 152. Equal
  // edges round alike, so rectangles that touch before scaling still touch after it.
  const auto scale_edge = [](float scale, std::int32_t edge) {
    return scale == 1.0f ? edge : static_cast<std::int32_t>(std::lround(static_cast<double>(edge) * scale));
  };
  const auto target_width = static_cast<std::int32_t>(target.effective.width);
  const auto target_height = static_cast<std::int32_t>(target.effective.height);
  D3D12_RECT scissor{std::max(0, scale_edge(s.mode.scale_x, r.scissor[0])),
                     std::max(0, scale_edge(s.mode.scale_y, r.scissor[1])),
                     std::min(target_width, scale_edge(s.mode.scale_x, r.scissor[2])),
                     std::min(target_height, scale_edge(s.mode.scale_y, r.scissor[3]))};
  // With scale 2 and a target 1280 wide, edges 700 and 800 become 1400 and 1280, which is empty.
  // Storing every empty result as zeros lets the cache see them as equal, and an empty scissor
  // draws no pixels.
  if (scissor.right <= scissor.left || scissor.bottom <= scissor.top) scissor = {0, 0, 0, 0};
  if (!cache.valid || std::memcmp(&cache.scissor, &scissor, sizeof(scissor)) != 0) {
    list->RSSetScissorRects(1, &scissor);
    cache.scissor = scissor;
  }
  // Taken before `valid` is set just below; the remaining comparisons use it to bind everything
  // once at the start.
  const bool first = !cache.valid;
  if (first) {
    // The root signature comes first because setting it drops earlier root bindings, and the heaps
    // must be set before tables that point into them. Tables 0 to 2 all start at the view heap's
    // first slot, so the slot numbers in the block index them directly.
    list->SetGraphicsRootSignature(s.draw_root.Get());
    ID3D12DescriptorHeap* heaps[] = {s.view_heap.Get(), s.sampler_heap.Get()};
    list->SetDescriptorHeaps(2, heaps);
    const D3D12_GPU_DESCRIPTOR_HANDLE views = s.view_heap->GetGPUDescriptorHandleForHeapStart();
    for (UINT table = 0; table < 3; ++table) list->SetGraphicsRootDescriptorTable(table, views);
    list->SetGraphicsRootDescriptorTable(3, s.sampler_heap->GetGPUDescriptorHandleForHeapStart());
    cache.valid = true;
  }
  const std::array<D3D12_GPU_VIRTUAL_ADDRESS, 3> constants{reuse_vertex ? last.vertex : base + vertex_place,
                                                           reuse_pixel ? last.pixel : base + pixel_place,
                                                           reuse_block ? last.block : base + block_place};
  for (UINT i = 0; i < 3; ++i) {
    if (first || cache.constant_buffers[i] != constants[i]) {
      // Root parameters 0 to 3 are the descriptor tables, so vertex constants, pixel constants and
      // the block are 4, 5 and 6.
      list->SetGraphicsRootConstantBufferView(4 + i, constants[i]);
      cache.constant_buffers[i] = constants[i];
    }
  }
  // `last` refers to this same struct, so the reused addresses had to be read into `constants`
  // before these writes. A reused address is stored again and stays available to the next draw.
  s.last_constants.fence = s.open_batch.fence_value;
  s.last_constants.vertex = constants[0];
  s.last_constants.pixel = constants[1];
  s.last_constants.block = constants[2];
  s.last_constants.vertex_version = r.vertex_constant_version;
  s.last_constants.pixel_version = r.pixel_constant_version;
  if (!reuse_block) s.last_constants.block_bytes = binding;

  // Combining both read states lets one buffer serve as stream and index source in the same draw
  // without a barrier between the two uses.
  constexpr auto kGeometryState = static_cast<D3D12_RESOURCE_STATES>(D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER |
                                                                     D3D12_RESOURCE_STATE_INDEX_BUFFER);
  std::vector<D3D12_VERTEX_BUFFER_VIEW> streams(r.streams.size());
  for (std::size_t i = 0; i < r.streams.size(); ++i) {
    const DrawStream& stream = r.streams[i];
    if (HostBuffer* buffer = stream_buffers[i]) {
      s.Transition(buffer->resource.Get(), buffer->state, kGeometryState);
      streams[i] = {buffer->resource->GetGPUVirtualAddress() + stream.offset, stream.length, stream.stride};
    } else {
      streams[i] = {base + stream_places[i], static_cast<UINT>(stream.inline_bytes.size()), stream.stride};
    }
  }
  if (first || !SameViews(cache.vertex_buffers, streams)) {
    list->IASetVertexBuffers(0, static_cast<UINT>(streams.size()), streams.data());
    cache.vertex_buffers = streams;
  }
  D3D12_INDEX_BUFFER_VIEW indices{};
  if (index_buffer != nullptr) {
    s.Transition(index_buffer->resource.Get(), index_buffer->state, kGeometryState);
    indices.BufferLocation = index_buffer->resource->GetGPUVirtualAddress() + r.index_offset;
  } else {
    indices.BufferLocation = base + index_place;
  }
  indices.SizeInBytes = static_cast<UINT>(index_bytes);
  indices.Format = r.index_format == 1 ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT;
  if (first || cache.index_buffer.BufferLocation != indices.BufferLocation ||
      cache.index_buffer.SizeInBytes != indices.SizeInBytes || cache.index_buffer.Format != indices.Format) {
    list->IASetIndexBuffer(&indices);
    cache.index_buffer = indices;
  }
  const D3D_PRIMITIVE_TOPOLOGY topology =
      r.primitive_type == 1 ? D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP : D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
  if (first || cache.topology != topology) {
    list->IASetPrimitiveTopology(topology);
    cache.topology = topology;
  }
  if (first || cache.blend_factor != r.blend_factor) {
    list->OMSetBlendFactor(r.blend_factor.data());
    cache.blend_factor = r.blend_factor;
  }
  // The reference is set only when stencil is on, so earlier draws in the batch may have left it
  // unset. That is why it has its own valid flag apart from the cache's.
  if (r.stencil_enable == 1 && (!cache.stencil_valid || cache.stencil_reference != r.stencil_reference)) {
    list->OMSetStencilRef(r.stencil_reference);
    cache.stencil_valid = true;
    cache.stencil_reference = r.stencil_reference;
  }
  // A skipped draw has still bound its other state, so the cache matches the list and the next
  // draw can build on it.
  if (pipeline != nullptr) list->DrawIndexedInstanced(r.index_count, 1, 0, r.base_vertex, 0);
  record_timer.Stop();
  if (MeasurementEnabled()) {
    // Runs before CountClosingOperation, so the count passed in is the one that stood before this
    // draw.
    MeasureSameState(s, first, skipped, any_upload, s.open_batch.operations, binding, r.base_vertex);
  }

  // The fence and the operation count are saved before CountClosingOperation, since the report
  // describes the batch that took this draw. The stamps apply to a skipped draw too, because its
  // barriers are in the list.
  const std::uint64_t fence = s.open_batch.fence_value;
  if (color != nullptr) {
    color->last_use = fence;
    color->written = true;
  }
  if (depth != nullptr) {
    depth->last_use = fence;
    depth->written = true;
  }
  for (const BoundTexture& use : bound) *use.last_use = fence;
  for (std::size_t i = 0; i < r.streams.size(); ++i) {
    if (stream_buffers[i] != nullptr) stream_buffers[i]->last_use = fence;
  }
  if (index_buffer != nullptr) index_buffer->last_use = fence;
  sequence = fence;
  ++s.draws;
  const std::uint64_t batch_operations = s.open_batch.operations + 1;
  if (!s.CountClosingOperation(reason, hresult)) return DrawRefusal(report, reason, hresult);
  // Formatting is left out unless asked for; success then gives an empty report.
  if (r.report == 0) {
    report.clear();
    return true;
  }
  const std::string stencil =
      r.stencil_enable == 1
          ? fmt::format(R"({{"front":{},"back":{},"ref":{},"read_mask":{},"write_mask":{}}})", r.front_stencil,
                        r.back_stencil, r.stencil_reference, r.stencil_read_mask, r.stencil_write_mask)
          : "null";
  // The viewport is printed as requested, but the scissor as scaled and clamped. Blend counts as
  // on when the control word differs from 0x00010001 and the draw is not depth-only.
  report = fmt::format(
      R"({{"drawn":true,"fence":{},"draws":{},"pipeline":"{:016x}","pipeline_created":{},"pipelines":{},"target":{},)"
      R"("target_size":[{},{}],"samples":{},"depth":{},"blend":{},"index_count":{},"upload_bytes":{},)"
      R"("viewport":[{},{},{},{},{},{}],"scissor":[{},{},{},{}],"textures":[{}],"sampled_copies":{},"views":{},)"
      R"("samplers":{},"operations":{},"stencil":{},"batch":{{"fence":{},"operations":{},"upload_offset":{}}}}})",
      fence, s.draws, key, pipeline_created, s.pipeline_map.size(), r.color_surface_key, target.effective.width,
      target.effective.height, target.effective.samples, depth != nullptr ? r.depth_surface_key : 0,
      r.blend_control != 0x00010001u && r.depth_only == 0, r.index_count, total, r.viewport[0], r.viewport[1],
      r.viewport[2], r.viewport[3], r.viewport[4], r.viewport[5], scissor.left, scissor.top, scissor.right,
      scissor.bottom, texture_reports, s.sampled.size(), s.next_view - 1, s.sampler_cache.size(), s.operations,
      stencil, fence, batch_operations, page_offset);
  return true;
}

// Works out the pipeline keys of coming draws and posts the missing ones, so that Draw may find
// them ready. It records nothing and reports nothing: a request it cannot describe is passed over,
// and refusing it is left to Draw.
void Backend::PrepareBatch(const std::vector<DrawRequest>& batch) {
  State& s = *state_;
  // Before the root signature exists there is nothing to build pipelines against, so the call does
  // nothing.
  if (!s.OnOwnerThread() || !s.draw_root) return;
  static const int prefetched = CounterIndex("pipelines_prefetched");
  for (const DrawRequest& r : batch) {
    if (r.pipeline_mode != 1 || !ShadersOk(r) || !r.vertex_elements || r.vertex_elements->empty()) continue;
    const Surface* color = nullptr;
    if (!(r.depth_only != 0 && r.color_surface_key == 0)) {
      const auto found = s.surfaces.find(r.color_surface_key);
      if (found == s.surfaces.end()) continue;
      color = &found->second;
    }
    const Surface* depth = nullptr;
    if (r.depth_enable != 0 || r.stencil_enable == 1) {
      const auto found = s.surfaces.find(r.depth_surface_key);
      if (found == s.surfaces.end()) continue;
      depth = &found->second;
    }
    const Surface* target = color != nullptr ? color : depth;
    if (target == nullptr) continue;
    const std::uint64_t layout = LayoutValue(r);
    PipelineStateBlock block;
    if (!FillPipelineState(r, target->effective.samples, depth != nullptr, color != nullptr, block)) continue;
    // The inputs must match those in Draw exactly, sample count and target flags included. Any
    // difference gives another key, and the prefetched pipeline would never be picked up.
    const std::uint64_t key = HashPipelineDesc(r.vertex_shader.name, r.pixel_shader.name, layout, block);
    if (const auto found = s.pipeline_map.find(key); found != s.pipeline_map.end() && found->second) continue;
    // Counts only requests that Post accepts, so the counter can stay below the number of draws
    // looked at.
    if (s.pipelines->Post(key, DescribeDraw(r, layout, block), true, false)) AddCounter(prefetched, 1);
  }
}

}  // namespace gpu::d3d12

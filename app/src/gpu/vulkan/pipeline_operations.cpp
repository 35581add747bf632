// The pipeline operations of the Vulkan backend: the report and descriptions
// of the pipelines its draws made, precompilation and prefetch through the
// pipeline set, the preparation of a batch of draws, and the statistics.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gpu/host/pipeline_keys.h"
#include "gpu/vulkan/backend.h"
#include "gpu/vulkan/pipeline_key.h"
#include "gpu/vulkan/refusal.h"
#include "gpu/vulkan/state.h"

namespace gpu::vulkan {
namespace {

// A multisampled description takes the device's published sample count.
PipelineDesc AtPublishedSamples(const PipelineDesc& description, std::int32_t published) {
  PipelineDesc copy = description;
  // With 2 published, a description of 4 samples becomes 2 and one of 1 stays 1. A published count
  // of 0 leaves the description as it is.
  if (copy.state.sample_count >= 2 && published != 0) copy.state.sample_count = static_cast<std::uint32_t>(published);
  return copy;
}

}  // namespace

// Creates the pipeline within the call and passes on the set's answer in `present`, which is false
// on the early refusal. The layout for draws must exist first.
bool Backend::PrecompilePipeline(const PipelineDesc& description, bool& present, std::string& report) {
  State& s = *state_;
  present = false;
  if (s.draw_layout == VK_NULL_HANDLE || !description.vertex_elements) {
    return WriteRefusal(report, "native-precompile-not-prepared", kVkUnknown);
  }
  // The key is taken from the adjusted copy, so descriptions that differ only in their multisample
  // count meet in one pipeline.
  const PipelineDesc copy = AtPublishedSamples(description, s.effective_msaa.load());
  const NativeResult result = s.pipelines.Create(PipelineKey(copy), copy, present);
  if (!result.success) return WriteRefusal(report, result.reason, result.code);
  report = fmt::format(R"({{"precompiled":true,"present":{}}})", present);
  return true;
}

bool Backend::PrefetchPipeline(const PipelineDesc& description) {
  State& s = *state_;
  if (s.draw_layout == VK_NULL_HANDLE || !description.vertex_elements) return false;
  PipelineDesc copy = AtPublishedSamples(description, s.effective_msaa.load());
  // The key must be computed before the copy is moved into Post.
  const std::uint64_t key = PipelineKey(copy);
  return s.pipelines.Post(key, std::move(copy), true, false);
}

// Works out each draw's key ahead of time and prefetches the pipelines not yet known. Only a
// pointer to the batch is kept, so the caller must leave the vector alive and unchanged while the
// prepared entries are in use.
void Backend::PrepareBatch(const std::vector<DrawRequest>& batch) {
  State& s = *state_;
  s.prepared_batch = batch.data();
  s.prepared_count = batch.size();
  // There is one entry for each draw, and skipped draws keep the default one, so an entry's index
  // is its draw's index.
  s.prepared_entries.assign(batch.size(), PreparedEntry{});
  s.next_prepared = 0;
  const std::int32_t published = s.effective_msaa.load();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const DrawRequest& r = batch[i];
    if (r.pipeline_mode != 1 || !r.vertex_elements) continue;
    const auto color = s.surfaces.find(r.color_surface_key);
    const bool has_color = color != s.surfaces.end();
    const auto depth =
        (r.depth_enable || r.stencil_enable == 1) ? s.surfaces.find(r.depth_surface_key) : s.surfaces.end();
    const bool has_depth = depth != s.surfaces.end();
    if (!has_color && !has_depth) continue;
    // The colour surface decides the sample count when there is one. The test above ensures that
    // the depth iterator is valid otherwise.
    const std::uint32_t samples = has_color ? color->second.effective.samples : depth->second.effective.samples;
    // A layout of 0 means that the request carries no hash, so it is computed from the elements.
    const std::uint64_t layout = r.layout != 0 ? r.layout : HashVertexElements(*r.vertex_elements);
    PipelineStateBlock block;
    if (!FillPipelineState(r, samples, has_depth, has_color, block)) continue;
    // This entry keeps the surface's own sample count, while the prefetch key below takes the
    // published one. With surfaces of 4 samples and 2 published, the entry is keyed for 4 and the
    // prefetch for 2.
    s.prepared_entries[i] = {PipelineKey(r.vertex_shader, r.pixel_shader, layout, block), samples,
                             static_cast<std::uint8_t>(has_depth), static_cast<std::uint8_t>(has_color)};
    PipelineStateBlock prefetch_block = block;
    // Repeats the adjustment that PrefetchPipeline makes itself, so the lookup asks for the
    // pipeline that would be made. That is why the unadjusted block is passed on below.
    if (block.sample_count >= 2 && published != 0 && static_cast<std::uint32_t>(published) != block.sample_count) {
      prefetch_block.sample_count = static_cast<std::uint32_t>(published);
    }
    const std::uint64_t prefetch_key = PipelineKey(r.vertex_shader, r.pixel_shader, layout, prefetch_block);
    const auto known = s.draw_pipelines.find(prefetch_key);
    // An entry holding a null pipeline does not count as known and is posted again.
    if (known != s.draw_pipelines.end() && known->second) continue;
    PrefetchPipeline(DescribeDraw(r, layout, block));
  }
}

std::vector<PipelineDesc> Backend::PipelineDescs() {
  std::vector<PipelineDesc> descs;
  for (const auto& [key, desc] : state_->pipeline_descs) descs.push_back(desc);
  return descs;
}

// Builds the JSON array by hand, one object for each description. Origin, creation time and world
// come from separate maps under the same key; one that is missing there is reported as an empty
// string or zero.
std::string Backend::PipelineReport() {
  const State& s = *state_;
  std::string out = "[";
  for (const auto& [key, desc] : s.pipeline_descs) {
    // A length above 1 means an object already follows the bracket, so a comma is due.
    if (out.size() > 1) out += ",";
    std::string elements;
    if (desc.vertex_elements) {
      for (const VertexElement& e : *desc.vertex_elements) {
        elements += fmt::format(R"({}["{}",{},{},{},{}])", elements.empty() ? "" : ",", e.semantic_name,
                                e.semantic_index, e.format, e.stream, e.offset);
      }
    }
    const auto origin = s.pipeline_origins.find(key);
    const auto create_us = s.pipeline_create_us.find(key);
    const auto world = s.pipeline_worlds.find(key);
    out += fmt::format(
        R"({{"key":"{:016x}","backend_key":"{:016x}","vs":"{}","ps":"{}","layout":"{:016x}","elements":[{}],)"
        R"("state":[{}],"origin":"{}","create_us":{},"world":"{:08x}","vs_spec":[{},{}],"ps_spec":[{},{}]}})",
        HashPipelineDesc(desc), key, desc.vertex_shader.name, desc.pixel_shader.name, desc.layout, elements,
        fmt::join(desc.state.Words(), ","), origin != s.pipeline_origins.end() ? origin->second : "",
        create_us != s.pipeline_create_us.end() ? create_us->second : 0,
        world != s.pipeline_worlds.end() ? world->second : 0, desc.vertex_shader.entry_flags,
        desc.vertex_shader.variant, desc.pixel_shader.entry_flags, desc.pixel_shader.variant);
  }
  return out + "]";
}

std::string Backend::PipelineStats() {
  const State& s = *state_;
  // The appended text opens with a comma because it continues the members returned by Stats. The
  // counters are loaded one after another, so they need not belong to a single moment.
  return s.pipelines.Stats() +
         fmt::format(
             R"(,"vulkan_draws":{},"draw_descriptor_pools":{},"draw_descriptor_groups":{},"draw_image_views":{},)"
             R"("draw_samplers":{},"draw_framebuffers":{},"draw_constant_bytes":{},"draw_render_passes":{},)"
             R"("draw_pipeline_binds":{},"draw_descriptor_binds":{},"draw_set_allocations":{})",
             s.vulkan_draws.load(), s.draw_descriptor_pools.load(), s.draw_descriptor_groups.load(),
             s.draw_image_views.load(), s.draw_samplers.load(), s.draw_framebuffers.load(),
             s.draw_constant_bytes.load(), s.draw_render_passes.load(), s.draw_pipeline_binds.load(),
             s.draw_descriptor_binds.load(), s.draw_set_allocations.load());
}

}  // namespace gpu::vulkan

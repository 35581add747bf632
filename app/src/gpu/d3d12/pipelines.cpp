// The pipeline slots: the report and descriptions of the pipelines drawn so
// far, precompilation on the compiler threads and background prefetches
// through the device's pipeline set.

#include <fmt/format.h>

#include "gpu/d3d12/d3d12_backend.h"
#include "gpu/d3d12/refusal.h"
#include "gpu/d3d12/state.h"
#include "gpu/host/measurement.h"
#include "gpu/host/pipeline_keys.h"

namespace gpu::d3d12 {
namespace {

// Lists the pipelines drawn so far and passes further descriptions to the device's pipeline set,
// either to be created during the call or to be posted. Precompilation and prefetching both refuse
// while `draw_root` is missing; PreparePrecompile has the draw layer built. Both then apply the
// same description checks and the same sample count adjustment, so equal descriptions get equal
// keys by either route. The report and the descriptions are read from `pipeline_records` in State.
bool ModuleOk(const PipelineShader& shader) {
  return shader.package_kind == 0 && shader.module && !shader.module->empty();
}

// The checks precompilation and prefetches share: a vertex module, a pixel
// module unless the block is depth-only (and none when it is), elements.
bool DescriptionOk(const PipelineDesc& description) {
  if (!ModuleOk(description.vertex_shader)) return false;
  const bool depth_only = description.state.no_pixel_shader != 0;
  // A depth-only block must have no pixel module at all: even a pointer to an empty one is
  // refused.
  if (depth_only ? description.pixel_shader.module != nullptr : !ModuleOk(description.pixel_shader)) return false;
  return description.vertex_elements && !description.vertex_elements->empty();
}

// The description with the device's sample count for a multisampled block, and its key.
PipelineDesc Adjusted(const State& s, const PipelineDesc& description, std::uint64_t& key) {
  PipelineDesc copy = description;
  // The atomic is read once, so the test and the assignment below see the same value.
  const std::int32_t published = s.published_samples.load();
  // With 2 published, a block asking for 4 samples gets 2, while a block asking for 1 keeps 1. A
  // published value of 0 leaves the request alone.
  if (copy.state.sample_count >= 2 && published != 0) copy.state.sample_count = static_cast<std::uint32_t>(published);
  // The hash is taken after the adjustment, so the key names the pipeline that is really built and
  // not the one requested.
  key = HashPipelineDesc(copy);
  return copy;
}

}  // namespace

std::string Backend::PipelineReport() {
  std::string out = "[";
  for (const PipelineRecord& record : state_->pipeline_records) {
    std::string elements;
    if (record.elements) {
      for (const VertexElement& e : *record.elements) {
        elements += fmt::format(R"({}["{}",{},{},{},{}])", elements.empty() ? "" : ",", e.semantic_name,
                                e.semantic_index, e.format, e.stream, e.offset);
      }
    }
    // `out` already holds the opening bracket, so a size above 1 means that a record precedes this
    // one and a comma is due.
    out += fmt::format(
        R"({}{{"key":"{:016x}","vs":"{}","ps":"{}","layout":"{:016x}","elements":[{}],"state":[{}],"origin":"{}",)"
        R"("create_us":{},"world":"{:08x}"}})",
        out.size() > 1 ? "," : "", record.key, record.vertex_shader, record.pixel_shader, record.layout, elements,
        fmt::join(record.state.Words(), ","), record.origin, record.create_us, record.world);
  }
  return out + "]";
}

std::vector<PipelineDesc> Backend::PipelineDescs() {
  std::vector<PipelineDesc> descriptions;
  for (const PipelineRecord& record : state_->pipeline_records) {
    PipelineDesc description;
    // Only the shader names are filled in, not the modules. Such a description fails DescriptionOk
    // until the caller has supplied the modules.
    description.vertex_shader.name = record.vertex_shader;
    description.pixel_shader.name = record.pixel_shader;
    description.vertex_elements = record.elements;
    description.layout = record.layout;
    description.state = record.state;
    descriptions.push_back(std::move(description));
  }
  return descriptions;
}

bool Backend::PreparePrecompile(std::string& report) {
  State& s = *state_;
  if (!s.MayRecord()) {
    report = R"({"prepared":false,"reason":"native-draw-owner-or-state","hresult":0})";
    return false;
  }
  const char* reason = nullptr;
  std::uint32_t hresult = 0;
  if (!s.EnsureDrawLayer(reason, hresult)) {
    report = fmt::format(R"({{"prepared":false,"reason":"{}","hresult":{}}})", reason, hresult);
    return false;
  }
  report = R"({"prepared":true})";
  return true;
}

// `present` becomes true when the pipeline set already had the pipeline, which still counts as
// success. `report` is written only on refusal.
bool Backend::PrecompilePipeline(const PipelineDesc& description, bool& present, std::string& report) {
  State& s = *state_;
  present = false;
  const auto refuse = [&](std::string_view reason, std::int64_t hresult) {
    report = fmt::format(R"({{"precompiled":false,"reason":"{}","vs":"{}","ps":"{}","hresult":{}}})", reason,
                         description.vertex_shader.name, description.pixel_shader.name, hresult);
    return false;
  };
  if (!s.device || !s.draw_root) return refuse("precompile-not-prepared", kEFail);
  if (!DescriptionOk(description)) return refuse("precompile-description", kEFail);
  std::uint64_t key = 0;
  const PipelineDesc adjusted = Adjusted(s, description, key);
  const NativeResult result = s.pipelines->Create(key, adjusted, present);
  if (!result.success) return refuse(result.reason, result.code);
  // Only pipelines that were not there before are counted, so repeating a description does not
  // raise the counter.
  if (!present) {
    static const int precompiled = CounterIndex("pipelines_precompiled");
    AddCounter(precompiled, 1);
  }
  return true;
}

// Unlike PrecompilePipeline this gives no reason: false stands for missing preparation, a bad
// description or a post that was not accepted.
bool Backend::PrefetchPipeline(const PipelineDesc& description) {
  State& s = *state_;
  if (!s.device || !s.draw_root || !DescriptionOk(description)) return false;
  std::uint64_t key = 0;
  PipelineDesc adjusted = Adjusted(s, description, key);
  return s.pipelines->Post(key, std::move(adjusted), true, false);
}

std::string Backend::PipelineStats() { return state_->pipelines->Stats(); }

}  // namespace gpu::d3d12

/*
 * Builds a host draw request from a capture and hands it to the dispatcher, or returns it unsent
 * for an inline quad. The steps depend on each other: textures and streams fill the request,
 * render state yields the pixel shader's spec, the start policy may then refuse the draw, and the
 * surface keys are chosen last. Up to that point a problem is a refusal, which may skip the draw;
 * once the request is handed over, a failure stops the renderer. Descriptive texts are built
 * mainly for refusals, records and traces.
 */
#include "gpu/d3d/draw_translation.h"

#include <exception>

#include <fmt/format.h>

#include "gpu/d3d/inline_areas.h"
#include "gpu/d3d/start_policy_step.h"
#include "gpu/diagnostics/frame_trace.h"
#include "gpu/d3d/streams.h"
#include "gpu/d3d/translation_records.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/frame_counts.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/measurement.h"
#include "gpu/host/translation_switches.h"
#include "gpu/resources/texture_binding.h"
#include "gpu/shaders/shader_cache.h"

namespace gpu {
namespace {

// The guard context points at this local copy, which is enough because RecordDrawGuard never
// returns and has finished with it before unwinding.
[[noreturn]] void Refuse(const DrawCapture& capture, GuardSink& sink, std::string_view reason,
                         std::string_view detail) {
  const GuardDraw draw = capture.Guard();
  RecordDrawGuard(GuardContext{&draw, &sink}, reason, detail);
}

// The draw the engine did not take: recorded, then the stop (not skippable).
[[noreturn]] void DrawFailed(const DrawCapture& capture, GuardSink& sink, std::string_view shader_text,
                             std::string_view textures_text, bool posted, std::string_view failure) {
  RecordDrawFailed(FailedDraw{capture.entry, capture.lr, shader_text, textures_text, posted}, sink, failure);
}

// Leaves the module unset; the caller looks it up and refuses the draw when there is none. The
// marker is 0 for the vertex stage and 1 for the pixel stage.
PipelineShader Stage(ShaderPackageEntry& entry, std::uint8_t package_kind, std::uint8_t marker) {
  PipelineShader shader;
  shader.name = entry.name;
  shader.marker = marker;
  shader.package_kind = package_kind;
  shader.entry_flags = entry.variant_mask;
  return shader;
}

}  // namespace

// The capture must already carry its layout and both shader packages, as they are dereferenced
// unchecked. The request is a reference into the returned translation, so posting it by move
// leaves the translation's own request emptied.
DrawTranslation TranslateDraw(DrawCapture& capture, GuardSink& sink) {
  DrawTranslation translation;
  DrawRequest& request = translation.request;
  const VertexLayout& layout = *capture.layout;
  request.vertex_elements = layout.shared_elements;
  request.layout = layout.elements_hash;
  // Formatted only when a refusal, a record or a quad text needs it, and once.
  LazyShaderText shader_text(capture);

  // The draw's fetch constants reach the fetch shadow in draw order, before
  // any refusal, so a refused draw's changes ride on the next one.
  capture.fetch_snapshot.Commit();
  ShaderPackageEntry& vertex_entry = *capture.vertex_package;
  ShaderPackageEntry& pixel_entry = *capture.pixel_package;
  // A textured shader without a fetch list gives nothing to bind, so it is refused rather than
  // drawn with textures missing.
  if (vertex_entry.textured && vertex_entry.texture_fetches.empty())
    Refuse(capture, sink, "vertex-textures-uncovered", shader_text.Text());
  // A shader the registry knows keeps its microcode in its entry.
  const ShaderMicrocode& vertex_microcode =
      capture.vertex_entry != nullptr ? capture.vertex_entry->microcode : capture.vertex_microcode;
  const ShaderMicrocode& pixel_microcode =
      capture.pixel_entry != nullptr ? capture.pixel_entry->microcode : capture.pixel_microcode;
  std::string textures_text;
  // Appends one binding to the request per call, so call order is binding order: vertex textures
  // first, then the pixel samplers in table order.
  const auto bind = [&](std::uint32_t index, bool vertex, std::string_view sampler) {
    TextureBinding binding;
    std::string reason;
    SlotTimer timer(SlotIndex("draw_textures"));
    // The range test comes first so that an index outside the fetch constants never becomes a
    // shift count. With fetch_missed at 0x20, index 5 gives true and index 4 gives false.
    const bool missed = index < kFetchConstantCount && (capture.fetch_missed >> index & 1) != 0;
    if (!TranslateTextureBinding(capture.base, index, vertex, missed, binding, reason))
      Refuse(capture, sink, reason,
             fmt::format("{},\"texture\":{{{}}},{}", shader_text.Text(), DescribeTextureBinding(capture.base, index, vertex),
                         DescribeTextureBindings(capture.base, vertex_microcode, pixel_microcode)));
    request.textures.push_back(std::move(binding));
    if (capture.records) AppendTextureText(textures_text, sampler, DescribeTextureBinding(capture.base, index, vertex));
  };
  if (vertex_entry.textured) {
    for (const auto& [index, dimension] : vertex_entry.texture_fetches) {
      // Only 1D and 2D fetches of a vertex texture are translated.
      if (dimension != 0)
        Refuse(capture, sink, "vertex-texture-dimension-uncovered",
               fmt::format("{},\"constant\":{},\"fetch_dimension\":{}", shader_text.Text(), index, dimension));
      bind(index, true, capture.records ? fmt::format("vs-s{}", index) : std::string());
    }
  }
  if (pixel_entry.filter_override)
    Refuse(capture, sink, fmt::format("uncovered-tfetch.{}", *pixel_entry.filter_override), shader_text.Text());
  // The sampler table follows the same rule as the microcode: a registered shader's entry supplies
  // it, otherwise the capture does.
  const auto& samplers = capture.pixel_entry != nullptr ? capture.pixel_entry->samplers : capture.samplers;
  if (pixel_entry.textured && (!capture.samplers_ok || samplers.empty()))
    Refuse(capture, sink, "sampler-table-uncovered", shader_text.Text());
  if (pixel_entry.textured && !capture.depth_only) {
    // Vertex textures may already be in the list, so they are counted in: two of them and three
    // samplers reserve room for five.
    request.textures.reserve(request.textures.size() + samplers.size());
    for (const ShaderSampler& sampler : samplers) bind(sampler.register_index, false, sampler.name);
  }

  const std::uint8_t package_kind = GlobalShaderCache().backend_kind;
  request.vertex_shader = Stage(vertex_entry, package_kind, 0);
  {
    SlotTimer timer(SlotIndex("draw_shader_load"));
    request.vertex_shader.module = FindShaderModule(vertex_entry);
  }
  if (request.vertex_shader.module == nullptr) Refuse(capture, sink, "vertex-shader-unavailable", shader_text.Text());

  // The stream input borrows the fetch words, the layout and the lazy shader text from this call,
  // so it must not be kept beyond it. Passing the text as a function leaves it unformatted unless
  // the stream code asks for it.
  StreamDraw streams;
  streams.base = capture.base;
  streams.indexed = capture.indexed;
  streams.inline_build = capture.inline_build;
  streams.count = capture.count;
  streams.start_index = capture.start_index;
  streams.start_vertex = capture.start_vertex;
  streams.base_vertex = capture.base_vertex;
  streams.index_header = capture.index_header;
  streams.index_common = capture.index_common;
  streams.index_address = capture.index_address;
  streams.inline_vertices = capture.inline_vertices;
  streams.swap = capture.swap;
  streams.fetch_words = capture.fetch_words.data();
  streams.layout = &layout;
  streams.capture_text = [&shader_text] { return shader_text.Text(); };
  StreamResult stream_result;
  {
    SlotTimer timer(SlotIndex("draw_streams"));
    if (auto refusal = TranslateStreams(streams, request, stream_result)) Refuse(capture, sink, refusal->reason, refusal->detail);
  }
  request.base_vertex = capture.base_vertex;
  std::uint8_t strip = 0;
  // Primitive 6 becomes a strip (1) and 4 becomes 0. An inline build also gets 0 for values other
  // than 6, while a plain draw with, say, primitive 5 is refused.
  if (capture.primitive == 6) {
    strip = 1;
  } else if (!capture.inline_build && capture.primitive != 4) {
    Refuse(capture, sink, "primitive-uncovered", shader_text.Text());
  }
  request.primitive_type = strip;
  request.vertex_constant_version = capture.vertex_version;
  request.pixel_constant_version = capture.pixel_version;
  request.depth_only = capture.depth_only ? 1 : 0;

  // Has to come before the pixel stage is chosen, because the result's spec selects the pixel
  // shader variant. The call also writes the translated state into the request.
  RenderStateDraw state;
  state.words = capture.render_state;
  state.targets = capture.surfaces;
  state.edram_bases = capture.edram_bases;
  state.clip_planes = capture.clip_planes;
  state.depth_only = capture.depth_only;
  state.strip = strip != 0;
  state.pixel_variant_mask = pixel_entry.variant_mask;
  state.lr = capture.lr;
  state.guest_thread = capture.guest_thread;
  RenderStateResult state_result;
  if (auto refusal = TranslateRenderState(state, RegistryTargets(), GlobalRenderStateCache(), request, state_result))
    Refuse(capture, sink, refusal->reason, refusal->detail);

  // A depth-only draw gets a named pixel stage without a module, so no pixel shader is looked up
  // and a missing one cannot refuse the draw.
  if (capture.depth_only) {
    request.pixel_shader = PixelStage();
    request.pixel_shader.name = "depth-only";
    request.pixel_shader.package_kind = package_kind;
  } else {
    request.pixel_shader = Stage(pixel_entry, package_kind, 1);
    request.pixel_shader.variant = state_result.spec;
    std::string error;
    {
      SlotTimer timer(SlotIndex("draw_shader_load"));
      request.pixel_shader.module = FindShaderVariant(pixel_entry, state_result.spec, error);
    }
    if (request.pixel_shader.module == nullptr)
      Refuse(capture, sink, "pixel-shader-unavailable",
             fmt::format("{},\"spec\":{},\"error\":\"{}\"", shader_text.Text(), state_result.spec, EscapeJsonText(error)));
    // The suffix appears only when the spec shares a bit with the shader's variant mask. With a
    // mask of 6, spec 2 gives "+spec2", while spec 8 leaves the plain name.
    if ((pixel_entry.variant_mask & state_result.spec) != 0)
      request.pixel_shader.name = fmt::format("{}+spec{}", pixel_entry.name, state_result.spec);
  }

  // Runs once both shader stages are settled, since it is given their names and the chosen
  // variant. What it reports in translation.policy is later used by the inline path's
  // start-restore check.
  StartPolicyDraw policy;
  policy.policy = &LoadStartPolicy();
  policy.base = capture.base;
  policy.vertex_entry = vertex_entry.name;
  policy.pixel_entry = pixel_entry.name;
  policy.layout = &layout;
  policy.vertex_microcode = capture.vertex_entry != nullptr ? &capture.vertex_entry->microcode : &capture.vertex_microcode;
  policy.pixel_microcode = capture.pixel_entry != nullptr ? &capture.pixel_entry->microcode : &capture.pixel_microcode;
  policy.pixel_variant = state_result.spec;
  policy.lr = capture.lr;
  policy.guest_thread = capture.guest_thread;
  if (auto refusal = ApplyStartPolicy(policy, request, translation.policy))
    Refuse(capture, sink, refusal->reason, refusal->detail);

  // A zero key means no surface. The depth key depends on the request's depth and stencil enables,
  // so it is read only after render state and policy have had their turn at the request.
  request.color_surface_key = capture.depth_only ? 0 : capture.colour_backing;
  request.depth_surface_key =
      (request.depth_enable != 0 || request.stencil_enable != 0) ? capture.depth_backing : 0;
  if (!capture.depth_only && request.color_surface_key == 0)
    Refuse(capture, sink, "render-target-unbound", DescribeRenderState());
  // A depth-only draw with both depth and stencil disabled ends up with key 0 and is refused here,
  // even if the capture had a depth surface.
  if (capture.depth_only && request.depth_surface_key == 0)
    Refuse(capture, sink, "depth-only-target-unbound", DescribeRenderState());

  // The refusals are over by this line, so the probe and the frame trace see only draws that were
  // fully translated.
  RecordProbeDraw(capture, request, static_cast<std::uint32_t>(ProbeTextureIndex()));
  const bool traced = FrameTraceIsActive();
  if (traced) TraceDraw(capture, request, TracedIndices{stream_result.index_address, stream_result.index_endian});

  // The constants are copied, so the capture keeps its own buffers after the request has been
  // moved to the dispatcher.
  request.vertex_constants.assign(capture.vertex_whole.begin(), capture.vertex_whole.end());
  request.pixel_constants.assign(capture.pixel_whole.begin(), capture.pixel_whole.end());
  request.vertex_constant_deltas.assign(capture.vertex_delta.begin(), capture.vertex_delta.end());
  request.pixel_constant_deltas.assign(capture.pixel_delta.begin(), capture.pixel_delta.end());

  translation.max_index = stream_result.max_index;
  translation.inline_stream = stream_result.inline_stream;
  // A quad leaves before anything is sent: it takes no draw number, adds no submission, and the
  // members set further down keep their defaults.
  if (capture.inline_build) {
    if (capture.records || traced) translation.quad_text = DescribeQuad(shader_text.Text(), capture, request, textures_text);
    request.report = 0;
    return translation;
  }

  {
    SlotTimer timer(SlotIndex("draw_engine"));
    Dispatcher* dispatcher = host::ActiveDispatcher();
    std::string failure;
    if (dispatcher == nullptr) DrawFailed(capture, sink, shader_text.Text(), textures_text, false, "");
    // Posted draws can fail after their own call has returned. This finds such a failure before
    // the next draw is handed over, so the record names the current draw although an earlier one
    // failed.
    if (dispatcher->PostedFailure(failure)) DrawFailed(capture, sink, shader_text.Text(), textures_text, true, failure);
    const bool detailed = capture.detailed;
    request.report = detailed ? 1 : 0;
    // The asynchronous pipeline mode is left unset for detailed draws and for vertex shaders with
    // a colon in their name.
    if (!detailed && request.vertex_shader.name.find(':') == std::string::npos)
      request.pipeline_mode = static_cast<std::uint8_t>(PsoAsyncMode());
    // A detailed draw runs through Run, with the request and result captured by reference and the
    // result read straight after. Other draws are moved into the batch and give no result here.
    if (detailed) {
      std::uint64_t result = 0;
      const bool ran = dispatcher->Run(
          [&request, &result](Engine& engine, std::string& report) { return engine.Draw(request, result, report); },
          failure);
      if (!ran) DrawFailed(capture, sink, shader_text.Text(), textures_text, false, failure);
      translation.engine_result = result;
      translation.failure = failure;
    } else if (!dispatcher->PostDraw(std::move(request))) {
      // The refused post returns only false, so the failure text is fetched separately for the
      // record.
      dispatcher->PostedFailure(failure);
      DrawFailed(capture, sink, shader_text.Text(), textures_text, true, failure);
    }
  }
  if (DeviceOwner* owner = CurrentDeviceOwner()) owner->AddOwnSubmission();

  // A number reserved by the capture is used as it is; otherwise one is taken only now, after the
  // draw was accepted, so refused draws use up none here.
  translation.draw_number = capture.draw_number != 0 ? capture.draw_number : NextOwnDraw();
  // These values come from the stream result and the capture, not from the request, which a posted
  // draw has already given away.
  translation.index_buffer_header = capture.index_header;
  translation.index_address = stream_result.index_address;
  translation.index_endian = stream_result.index_endian;
  translation.stream0_address = stream_result.stream0_address;
  translation.stream0_size = stream_result.stream0_size;
  translation.stream0_endian = stream_result.stream0_endian;
  translation.depthcontrol = capture.render_state[kDepthControl];
  translation.blendcontrol0 = capture.render_state[kBlendControl0];
  translation.colorcontrol = capture.render_state[kColorControl];
  translation.mode_cntl = capture.render_state[kModeControlSu];
  translation.vte_cntl = capture.render_state[kVteControl];
  // Only the low four bits are kept: 0x37 becomes 0x7.
  translation.color_mask = capture.render_state[kColorMask] & 0xF;
  if (capture.records) {
    translation.capture_text = shader_text.Text();
    translation.render_state_text = DescribeRenderState();
    translation.textures_text = std::move(textures_text);
    // Matches the limit under which the inline path journals a draw, so later draws do not pay for
    // texts that the journal would not use.
    if (translation.draw_number <= 16) {
      const DrawRequest& kept = translation.request;  // a detailed draw keeps its request
      // Index format 1 means four-byte indices; other values are described as two-byte ones.
      translation.indices_text = DescribeIndices(capture.count, kept.index_format == 1 ? 4 : 2, kept);
      translation.streams_text = DescribeVertexStream();
      translation.stream0_floats = DescribeStream0Floats(kept);
    }
  }
  return translation;
}

}  // namespace gpu

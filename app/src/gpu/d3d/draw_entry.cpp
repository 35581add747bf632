/*
 * Takes one draw of the title from the hook to its translation. OwnDrawBody checks the device and
 * pending stops, captures the draw on the calling guest thread, then either enqueues the capture
 * as a task or translates it in place. CensusSkip is how a draw is dropped: before it leaves, the
 * handlers here keep the draw's constant and fetch-constant changes for later draws, since the
 * device state they came from has been consumed. Deferred tasks do this through the constant
 * carries, inline draws through the constant shadows. Evidence and probe records are written for
 * inline draws alone.
 */
#include "gpu/d3d/draw_entry.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "diagnostics/report_context.h"
#include "gpu/d3d/constant_shadow.h"
#include "gpu/d3d/draw_translation.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/d3d/producer_checkpoint.h"
#include "gpu/d3d/streams.h"
#include "gpu/diagnostics/pacing_samples.h"
#include "gpu/diagnostics/start_probe_driver.h"
#include "gpu/diagnostics/start_words.h"
#include "gpu/diagnostics/state_draw.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/native_switch.h"
#include "gpu/host/outside.h"
#include "gpu/host/stop.h"
#include "gpu/host/translation_switches.h"
#include "gpu/resources/texture_registry.h"
#include "gpu/shaders/shader_cache.h"

namespace gpu {
namespace {

// A build wins over the indexed flag. The result is a literal, so the capture can keep the bare
// pointer on another thread, and it also prefixes stop reasons, as in "DrawVertices-device".
const char* EntryName(bool indexed, const InlineBuild* build) {
  if (build != nullptr) return "BeginVertices-quad";
  return indexed ? "DrawIndexedVertices" : "DrawVertices";
}

// Empties the translation's request into the build. This works because TranslateDraw returns an
// inline build's request without posting it.
void MoveIntoBuild(DrawTranslation& translation, InlineBuild& build) {
  build.request = std::move(translation.request);
  build.stream = translation.inline_stream;
  build.text = std::move(translation.quad_text);
}

// A draw's constant requests wait in the carries while its draw is skipped.
void KeepInCarries(DrawCapture& capture) {
  VertexConstantCarry().Keep(capture.vertex_whole, capture.vertex_delta);
  PixelConstantCarry().Keep(capture.pixel_whole, capture.pixel_delta);
}

// Must run before TranslateDraw, which copies these four buffers into the request; constants
// merged later would miss the draw.
void MergeCarries(DrawCapture& capture) {
  VertexConstantCarry().Merge(capture.vertex_whole, capture.vertex_delta);
  PixelConstantCarry().Merge(capture.pixel_whole, capture.pixel_delta);
}

// Needs the text members that TranslateDraw fills for recorded draws numbered up to 16, so the
// caller tests the same two conditions.
void JournalDraw(const DrawCapture& capture, const DrawTranslation& translation) {
  const DrawRequest& request = translation.request;
  host::RecordJournal(
      capture.indexed ? "native-d3d-draw-indexed" : "native-d3d-draw-vertices",
      fmt::format("\"draw\":{},\"lr\":{},\"guest_thread\":{},\"primitive\":{},\"base_vertex\":{},\"start_index\":{},"
                  "\"start_vertex\":{},\"index_count\":{},\"index32\":{},\"indices\":[{}],\"max_index\":{},{},"
                  "\"elements\":[{}],\"streams\":[{}],\"stream0_floats\":[{}],{},\"ps_key\":\"{}\","
                  "\"alpha_to_coverage\":{},\"shader_variants\":{},\"textures\":[{}],\"texture_uploads\":{},"
                  "\"texture_binding_reuses\":{},\"discarded_bytes\":{},\"engine\":{}",
                  translation.draw_number, capture.lr, capture.guest_thread, capture.primitive, capture.base_vertex,
                  capture.start_index, capture.start_vertex, capture.count, request.index_format == 1,
                  translation.indices_text, translation.max_index, translation.capture_text,
                  capture.layout->elements_json, translation.streams_text, translation.stream0_floats,
                  translation.render_state_text, EscapeJsonText(request.pixel_shader.name),
                  request.alpha_to_coverage != 0, GlobalShaderCache().variant_load_count.load(),
                  translation.textures_text, TextureTotals().uploads.load(), TextureTotals().binding_reuses.load(),
                  capture.discarded_bytes, host::JsonValueOrString(translation.failure)));
}

// What the start probe is told of an inline-translated draw.
StartProbeInput StartProbeInputOf(const DrawCapture& capture, const DrawTranslation& translation) {
  // The input borrows pointers into the capture and the translation, so both must outlive the
  // probe call that receives it.
  StartProbeInput input;
  input.indexed = capture.indexed ? 1 : 0;
  input.lr = capture.lr;
  input.guest_thread = capture.guest_thread;
  input.primitive = capture.primitive;
  input.base_vertex = capture.base_vertex;
  input.start_index = capture.start_index;
  input.index_count = capture.count;
  input.max_index = translation.max_index;
  input.request = &translation.request;
  input.fetch_slots = &capture.layout->fetch_constants;
  input.vertex_address = translation.stream0_address;
  input.vertex_extent = translation.stream0_size;
  input.vertex_endian = translation.stream0_endian;
  input.index_descriptor = capture.index_header;
  input.index_physical = translation.index_address;
  input.index_endian = translation.index_endian;
  const ShaderMicrocode& vs = capture.vertex_entry != nullptr ? capture.vertex_entry->microcode : capture.vertex_microcode;
  const ShaderMicrocode& ps = capture.pixel_entry != nullptr ? capture.pixel_entry->microcode : capture.pixel_microcode;
  input.vs_record = {capture.vertex_object, vs.microcode_address, vs.microcode_size};
  input.ps_record = {capture.pixel_object, ps.microcode_address, ps.microcode_size};
  input.vs_name = capture.vertex_package->name;
  input.ps_name = capture.pixel_package->name;
  input.shader_text = translation.capture_text;
  input.texture_text = translation.textures_text;
  input.state_text = translation.render_state_text;
  input.engine_text = translation.failure;
  input.state_words = {translation.depthcontrol, translation.blendcontrol0, translation.colorcontrol,
                       translation.mode_cntl,    translation.vte_cntl,      translation.color_mask};
  std::copy_n(capture.dirty.begin(), input.dirty_before.size(), input.dirty_before.begin());
  // The capture holds 15 dirty words and this copy starts at word 12, so cursor_before can take
  // three words at most.
  std::copy_n(capture.dirty.begin() + 12, input.cursor_before.size(), input.cursor_before.begin());
  input.own_draw = translation.draw_number;
  input.fence = translation.engine_result;
  // Both pointers are null when the capture made no start scene or record.
  input.scene = capture.start_scene.get();
  input.capture = capture.start.get();
  input.invalidate_constants = InvalidateConstantShadow;
  return input;
}

}  // namespace

// Only a skip is caught here. TranslationStopped, thrown by the deferred sink, passes through to
// whatever runs the task. A skipped draw's buffers already include the merged carries, so keeping
// them holds earlier skipped draws' constants as well as its own.
void CaptureTask::Run() {
  SlotTimer timer(SlotIndex("translate"));
  DeferredGuardSink sink;
  MergeCarries(capture);
  try {
    TranslateDraw(capture, sink);
  } catch (const CensusSkip&) {
    KeepInCarries(capture);
  }
}

// Works as the plain task does, but the result goes to the shared build. On a skip the request is
// never moved in, and the skipped flag is what tells the build's holder so.
void QuadCaptureTask::Run() {
  SlotTimer timer(SlotIndex("translate"));
  DeferredGuardSink sink;
  MergeCarries(capture);
  try {
    DrawTranslation translation = TranslateDraw(capture, sink);
    MoveIntoBuild(translation, *build);
  } catch (const CensusSkip&) {
    KeepInCarries(capture);
    build->skipped = true;
  }
}

namespace {

// A draw skipped at capture has taken its texture fetch-constant changes from
// the device: they reach the fetch shadow all the same, in draw order (posted
// behind the draws before it when translation is deferred).
void CaptureOrCommit(PPCContext& ctx, std::uint8_t* base, bool indexed, const InlineBuild* build, DrawCapture& capture,
                     PPCContext& stop_context, PPCFunc* routine, Dispatcher* deferred) {
  try {
    CaptureDraw(ctx, base, indexed, build, capture, stop_context, routine);
  } catch (const CensusSkip&) {
    if (deferred != nullptr) {
      // The snapshot is copied into the work item because the capture is destroyed with its task
      // as the exception unwinds, possibly before the work runs.
      deferred->PostWork([snapshot = capture.fetch_snapshot] { snapshot.Commit(); });
    } else {
      capture.fetch_snapshot.Commit();
    }
    // The draw never reaches TranslateDraw, whose own commit would have done this job, so the
    // changes are committed once on either path.
    throw;
  }
}

}  // namespace

void OwnDrawBody(PPCContext& ctx, std::uint8_t* base, bool indexed, std::shared_ptr<InlineBuild> build,
                 PPCFunc* routine) {
  const char* entry = EntryName(indexed, build.get());
  DeviceOwner* owner = CurrentDeviceOwner();
  // This stop reports against the live registers, since the draw's own copy does not exist yet. r3
  // must hold the device that the current owner published.
  if (owner == nullptr || !owner->published() || owner->device() != ctx.r3.u32)
    StopInOrder(&ctx, fmt::format("{}-device", entry), 88);
  TakeStopRequest(&ctx);
  // A quad being built passes its own build and so does not take the pending one. For other draws
  // the pending quad goes first, which keeps the title's draw order.
  if (build == nullptr) TakePendingInlineDraw(&ctx, base, entry);
  host::RegisterSampledThread("draw");
  quenmark::report_context::SetThreadRole("render");
  SlotTimer timer(SlotIndex("draw"));

  Dispatcher* dispatcher = host::ActiveDispatcher();
  const bool deferred = dispatcher != nullptr && dispatcher->DeferredTranslation();
  static std::once_flag mode_once;
  // Only the first draw to get here writes the mode record; a later change of mode is not
  // journalled.
  std::call_once(mode_once, [deferred] {
    host::RecordJournal("native-d3d-translation-mode",
                        fmt::format("\"deferred\":{},\"asked\":{}", deferred, DeferredTranslationEnabled()));
  });

  // Handed by reference to CaptureDraw; stops after the capture report against it. The inline sink
  // keeps a pointer to it, so it has to outlive the sink.
  PPCContext stop_context{};
  if (deferred) {
    std::unique_ptr<StageTask> task;
    DrawCapture* capture;
    // The capture lives inside the heap-allocated task, so the raw pointer stays valid when
    // ownership moves from the typed pointer to the general one. It must not be used after
    // Enqueue.
    if (build != nullptr) {
      auto quad = std::make_unique<QuadCaptureTask>(build);
      capture = &quad->capture;
      task = std::move(quad);
    } else {
      auto plain = std::make_unique<CaptureTask>();
      capture = &plain->capture;
      task = std::move(plain);
    }
    capture->entry = entry;
    CaptureOrCommit(ctx, base, indexed, build.get(), *capture, stop_context, routine, dispatcher);
    // The start probe learns that this thread's producer checkpoint has a
    // draw behind it, although the draw is translated elsewhere.
    if (DiagnosticsRequested()) CurrentProducerMark().taken_by_this_draw = true;
    // A refused task cannot be skipped, because later draws would miss its constants and state;
    // the process stops instead.
    if (!dispatcher->Enqueue(std::move(task)))
      StopInOrder(&stop_context, fmt::format("{}-translation-stage-closed", entry), 88);
    return;
  }

  DrawCapture capture;
  capture.entry = entry;
  // The null dispatcher makes a skipped draw's fetch constants commit at once, which is already
  // draw order when nothing is deferred.
  CaptureOrCommit(ctx, base, indexed, build.get(), capture, stop_context, routine, nullptr);
  InlineGuardSink sink(&stop_context);
  DrawTranslation translation;
  try {
    translation = TranslateDraw(capture, sink);
  } catch (const CensusSkip&) {
    // Inline draws do not use the carries. Each shadow is instead given the pending value, whether
    // a whole image was taken and the size of the delta, so that the skipped draw's constants are
    // not lost to the next one.
    RestoreConstantShadow(VertexConstantShadow(), capture.vertex_pending, !capture.vertex_whole.empty(),
                          capture.vertex_delta.size());
    RestoreConstantShadow(PixelConstantShadow(), capture.pixel_pending, !capture.pixel_whole.empty(),
                          capture.pixel_delta.size());
    throw;
  }
  // A quad is only prepared here and drawn when its build is taken, so the checks and records
  // below do not apply to it.
  if (build != nullptr) {
    MoveIntoBuild(translation, *build);
    return;
  }
  SlotTimer evidence(SlotIndex("draw_evidence"));
  CheckStartRestoreOfDraw(stop_context, base, capture.start.get(), translation.draw_number, translation.policy,
                          StartWordAt(reinterpret_cast<const std::uint32_t*>(VertexConstantShadow().image()), 3));
  if (translation.draw_number <= 16 && capture.records) JournalDraw(capture, translation);
  // The input's borrowed pointers refer to the two locals above, which are still alive during this
  // call.
  if (DiagnosticsRequested()) RunStartProbe(stop_context, base, ctx.r3.u32, StartProbeInputOf(capture, translation));
}

void DrawHook(PPCContext& ctx, std::uint8_t* base, bool indexed, PPCFunc* routine) {
  // Pacing and state sampling come before the native switch is tested, so they also see draws that
  // the title's own routine carries out.
  if (indexed) SamplePacingAtDraw(base, ctx.r3.u32, static_cast<std::uint32_t>(ctx.lr), ctx.r4.u32, ctx.r7.u32);
  RecordStateDraw(ctx, base, indexed ? 0 : 1);
  if (!NativeOn()) return routine(ctx, base);
  HookScope scope(indexed ? "DrawIndexedVertices" : "DrawVertices");
  try {
    // A skip ends here and the title carries on as if the draw had been made; its own routine is
    // not called as a fallback by this handler. Other exceptions pass through.
    OwnDrawBody(ctx, base, indexed, nullptr, routine);
  } catch (const CensusSkip&) {
  }
}

}  // namespace gpu

/*
 * Gathers into a DrawCapture what the translation of one draw needs from the registers, the device
 * record and the shader objects. CaptureDraw checks the switches and arguments, copies the dirty
 * state and constants, then clears the dirty words and runs the title's routine. After that it
 * resolves the shaders, the vertex layout, the samplers and the target state. The constant
 * requests are taken last, once nothing can refuse the draw any more. Failed checks end in
 * StopInOrder or Refuse, the latter reporting with the registers saved before the routine ran.
 */
#include "gpu/d3d/draw_capture.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "gpu/d3d/constant_shadow.h"
#include "gpu/d3d/device_words.h"
#include "gpu/d3d/guarded_calls.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/d3d/skip_policy.h"
#include "gpu/diagnostics/frame_trace.h"
#include "gpu/diagnostics/measure_swaps.h"
#include "gpu/diagnostics/start_probe.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/frame_counts.h"
#include "gpu/host/title_loading.h"
#include "gpu/host/guest_thread.h"
#include "gpu/host/journal.h"
#include "gpu/host/measurement.h"
#include "gpu/host/outside.h"
#include "gpu/host/pipeline_precompile.h"
#include "gpu/host/stop.h"
#include "gpu/host/translation_switches.h"
#include "gpu/resources/render_target_backings.h"
#include "gpu/settings/live_settings.h"
#include "gpu/shaders/microcode.h"
#include "gpu/shaders/shader_cache.h"

namespace gpu {
namespace {

// The start pair: a draw of these shaders is always described in detail.
constexpr const char* kStartVertexEntry = "vs-00055311";
constexpr const char* kStartPixelEntry = "ps-002C60A9";
// The largest 24-bit value; CaptureDraw stops on a count or a start vertex above it.
constexpr std::uint32_t kCountLimit = 0xFFFFFF;

// Stands in for the pixel stage of depth-only draws, so that pixel_package is not null and the
// identification check lets them through.
ShaderPackageEntry& DepthOnlyPixelEntry() {
  static ShaderPackageEntry entry;
  return entry;
}

// The answer is taken once and kept for the process, so a later change of the switch does not
// reach this code.
bool Diagnostics() {
  static const bool on = DiagnosticsRequested();
  return on;
}

// Callers depend on this not returning: the code after a refused check goes on to use what the
// check required, such as dereferencing both shader packages.
[[noreturn]] void Refuse(const DrawCapture& capture, PPCContext& stop_context, std::string_view reason,
                         std::string_view detail) {
  const GuardDraw draw = capture.Guard();
  InlineGuardSink sink(&stop_context);
  RecordDrawGuard(GuardContext{&draw, &sink}, reason, detail);
}

std::string ShaderText(const DrawCapture& capture) { return DescribeCaptureShaders(capture); }

// The capture's own microcode is read only when no cached entry was found, so an entry takes
// precedence whenever there is one.
std::uint64_t Hash(const std::shared_ptr<ShaderEntry>& entry, const ShaderMicrocode& microcode) {
  return entry != nullptr ? entry->microcode.container_hash : microcode.container_hash;
}

// The result refers into the entry or the capture, so whichever owns it must outlive the
// reference.
const ShaderMicrocode& Microcode(const std::shared_ptr<ShaderEntry>& entry, const ShaderMicrocode& own) {
  return entry != nullptr ? entry->microcode : own;
}

// The traced frame sees both stages' constants; the texture probe only c0-c3.
void TraceConstants(DrawCapture& capture) {
  const auto copy = [](const ConstantShadow& shadow, std::size_t bytes, std::vector<std::uint8_t>& trace) {
    trace.assign(shadow.image(), shadow.image() + bytes);
  };
  if (FrameTraceIsActive()) {
    copy(VertexConstantShadow(), kConstantImageBytes, capture.vertex_trace);
    copy(PixelConstantShadow(), kConstantImageBytes, capture.pixel_trace);
  } else if (ProbeTextureIndex() != 0) {
    copy(VertexConstantShadow(), 64, capture.vertex_trace);
  }
}

// The process's first indexed draw, described before the title's own routine
// runs: the shaders as the device holds them, whatever the capture makes of them.
void RecordFirstIndexedCapture(const DrawCapture& capture, std::uint8_t* base, const DeviceWords& words) {
  static std::atomic<bool> recorded{false};
  // exchange returns the previous value, so exactly one caller goes on to record even if two
  // threads arrive together.
  if (recorded.exchange(true)) return;
  host::RecordJournal(
      "native-d3d-draw-indexed-capture",
      fmt::format("\"lr\":{},\"guest_thread\":{},\"primitive\":{},\"base_vertex\":{},\"start_index\":{},"
                  "\"index_count\":{},\"vertex_shader\":{},\"pixel_shader\":{},\"before_original\":true",
                  capture.lr, capture.guest_thread, capture.primitive, capture.base_vertex, capture.start_index,
                  capture.count, DescribeShaderObject(base, words.Load(kVertexShaderObject), 1),
                  DescribeShaderObject(base, words.Load(kPixelShaderObject), 0)));
}

}  // namespace

// CaptureDraw sets swap and draw_number near its end, so a guard raised before that carries the
// values they had on entry.
GuardDraw DrawCapture::Guard() const {
  GuardDraw draw;
  draw.entry = entry;
  draw.lr = lr;
  draw.guest_thread = guest_thread;
  draw.primitive = primitive;
  draw.count = count;
  draw.swap = swap;
  draw.draw_number = draw_number;
  return draw;
}

std::string DescribeCaptureShaders(const DrawCapture& capture) {
  const bool exact = capture.vertex_entry != nullptr && capture.vertex_entry->identified;
  return fmt::format(
      "\"vs\":{{\"object\":{},\"hash\":\"{:016x}\",\"candidates\":{},\"cache\":\"{}\",\"fetch_words_differing\":{},"
      "\"exact\":{},\"fetch_patch\":{}}},\"ps\":{{\"object\":{},\"hash\":\"{:016x}\",\"candidates\":{},\"cache\":\"{}\"}}",
      capture.vertex_object, Hash(capture.vertex_entry, capture.vertex_microcode), capture.vertex_candidates,
      capture.vertex_package != nullptr ? capture.vertex_package->name : "", capture.vertex_fetch_differing, exact,
      capture.layout != nullptr && !capture.layout->declaration_json.empty() ? capture.layout->declaration_json : "null",
      capture.pixel_object, Hash(capture.pixel_entry, capture.pixel_microcode), capture.pixel_candidates,
      capture.pixel_package != nullptr ? capture.pixel_package->name : "");
}

// The caller sets capture.entry beforehand, as the stop reasons use it, and passes a fresh
// capture: fields such as the clip planes and EDRAM bases are written only for enabled planes and
// bound surfaces. Apart from r3, the registers are read as draw arguments only when there is no
// inline build.
void CaptureDraw(PPCContext& ctx, std::uint8_t* base, bool indexed, const InlineBuild* build, DrawCapture& capture,
                 PPCContext& stop_context, PPCFunc* routine) {
  const int measure = MeasureSwapCount();
  if (measure < 0) StopInOrder(&ctx, "native-d3d-measure-swaps-invalid", 88);
  // Measuring excludes start variations, and the guard census below in turn requires measuring, so
  // conflicting switches stop here before any draw state is touched.
  if (measure > 0 && StartVariation() != 0) StopInOrder(&ctx, "native-d3d-measure-with-variation", 88);
  if (GuardCensusMode() < 0) StopInOrder(&ctx, "native-d3d-guard-census-invalid", 88);
  if (GuardCensusMode() > 0 && measure <= 0) StopInOrder(&ctx, "native-d3d-guard-census-without-measure", 88);

  const std::uint32_t device = ctx.r3.u32;
  DeviceWords words(base, device);
  capture.base = base;
  capture.indexed = indexed;
  capture.inline_build = build != nullptr;
  capture.lr = static_cast<std::uint32_t>(ctx.lr);
  capture.guest_thread = host::CallingGuestThread();
  capture.measuring = measure > 0;
  capture.records = Diagnostics() && !capture.measuring;
  if (build != nullptr) {
    capture.primitive = 5;
    capture.count = 6;
    capture.inline_vertices = build->vertices;
  } else {
    capture.primitive = ctx.r4.u32;
    if (indexed) {
      // The base vertex is signed: 0xFFFFFFFF in r5 means -1. The start index and the count stay
      // unsigned.
      capture.base_vertex = static_cast<std::int32_t>(ctx.r5.u32);
      capture.start_index = ctx.r6.u32;
      capture.count = ctx.r7.u32;
    } else {
      capture.start_vertex = ctx.r5.u32;
      capture.count = ctx.r6.u32;
    }
  }
  if (indexed && Diagnostics()) RecordFirstIndexedCapture(capture, base, words);
  // Comes before the dirty words are cleared and the title's routine runs. Both 0 and 0x1000000
  // are stopped as counts, while a start vertex of 0 is valid.
  if (capture.count == 0 || capture.count > kCountLimit || capture.start_vertex > kCountLimit)
    StopInOrder(&ctx, fmt::format("{}-count-uncovered", capture.entry), 86);
  if (StartVariation() < 0) StopInOrder(&ctx, "native-d3d-start-variation-unknown", 88);
  // start_matched and measured_start exclude each other through the measuring flag, so a matching
  // draw is noted once, and the start capture work further down is skipped while measuring.
  capture.start_matched = !capture.inline_build && !capture.measuring &&
                          MatchStartDraw(base, device, indexed ? 1 : 0, capture.lr, capture.primitive, capture.count);
  // While frames are measured the start draws are only counted: the measurement keeps frames from the first on.
  const bool measured_start = capture.measuring && !capture.inline_build &&
                              MatchStartDraw(base, device, indexed ? 1 : 0, capture.lr, capture.primitive, capture.count);
  if (capture.start_matched || measured_start) NoteStartDraw();
  const bool variation = StartVariation() == 1;
  // The three conditions are those under which start or start_scene is dereferenced below; adding
  // another use means extending this test.
  if (capture.start_matched || capture.records || variation) NewStartCapture(capture.start, capture.start_scene, capture.start_matched);
  // Runs before the dirty words and constants are read, so anything it writes to the device record
  // is part of this capture.
  if (variation && !capture.inline_build) StartVariationBeforeDraw(ctx, base, device, *capture.start, capture.guest_thread);

  // This copy is the record of what changed, because the words in the device are zeroed before the
  // title's routine runs.
  for (std::size_t i = 0; i < kDirtyWords; ++i) capture.dirty[i] = words.Load(4 * static_cast<std::uint32_t>(i));
  // With full set every constant group is reread whatever its dirty bit says, and the later
  // request is a whole image too.
  const bool full = capture.inline_build || variation;
  UpdateConstantShadow(base, device + kVertexConstants, capture.dirty[0], capture.dirty[1], full,
                       VertexConstantShadow());
  UpdateConstantShadow(base, device + kPixelConstants, capture.dirty[2], capture.dirty[3], full, PixelConstantShadow());
  // Taken before the dirty words are cleared and before any refusal: a draw
  // refused below still carries its texture fetch-constant changes, and the
  // draw entry commits them (the dirty bits that named them are gone).
  const std::uint32_t fetch_dirty = capture.dirty[kFetchDirtyWord / 4];
  capture.fetch_missed =
      CaptureFetchConstantsChecked(base, device, fetch_dirty, full, TextureVerifyEnabled(), capture.fetch_snapshot);
  for (std::size_t i = 0; i < capture.fetch_words.size(); ++i)
    capture.fetch_words[i] = words.Load(kFetchConstantWords + 4 * static_cast<std::uint32_t>(i));

  if (capture.records && indexed && capture.lr == kStartDrawSite) ReadStartScene(*capture.start_scene);
  if (capture.start_matched) CaptureStartDraw(base, *capture.start_scene, *capture.start);
  // Saved before the title's routine can change the registers, so that later refusals report the
  // draw as it was called.
  stop_context = ctx;
  // For an inline build neither the clearing nor the call happens here, so routine is not used at
  // all in that case.
  if (!capture.inline_build) {
    SlotTimer original(SlotIndex("draw_original"));
    // Words 4 and 5, at offsets 16 to 23, are left as the title set them. The others are already
    // in capture.dirty, and the constants they name are in the shadows by now.
    for (std::uint32_t word : {0u, 1u, 2u, 3u, 6u, 7u, 8u, 9u}) words.Store(4 * word, 0);
    capture.discarded_bytes = GuardInlineCursor(ctx, base, device, routine, capture.entry, true);
  }
  if (capture.start_matched) CaptureStartOccurrence(base, *capture.start);

  SlotTimer shaders(SlotIndex("draw_shaders"));
  static std::once_flag load_once;
  // The first draw loads the package while other threads arriving here wait for it. A load that
  // fails without throwing is not tried again here, and draws are refused as long as the cache is
  // not loaded.
  std::call_once(load_once, [] {
    ShaderCacheServices services;
    services.record_journal = [](std::string_view kind, std::string_view body) { host::RecordJournal(kind, body); };
    services.diagnostics_requested = [] { return Diagnostics(); };
    services.count_shader_variants = [](std::uint64_t value) {
      AddCounter(CounterIndex("shader_variants"), value);
    };
    // The live setting as applied now: the menu's toggle and the command line reach the draws and the
    // pipeline precompilation through it.
    services.transparency_antialiasing = [] { return AppliedSettings().transparency_antialiasing; };
    // The services have to be in place before LoadShaderCache, so that the load can already use
    // the journal and the counters.
    SetShaderCacheServices(std::move(services));
    host::IncidentEvent("shader-package", "begin", "");
    Dispatcher* dispatcher = host::ActiveDispatcher();
    // Without an active dispatcher the choice falls to the D3D12 package.
    LoadShaderCache(dispatcher != nullptr && dispatcher->Api() == 1 ? kShaderBackendVulkan : kShaderBackendD3d12);
    const ShaderCache& loaded = GlobalShaderCache();
    host::IncidentEvent("shader-package", "end", loaded.loaded ? "loaded" : loaded.failure_reason);
  });
  StartPipelinePrecompileOnce();
  ShaderCache& cache = GlobalShaderCache();
  if (!cache.loaded)
    Refuse(capture, stop_context, "shader-cache-unavailable",
           fmt::format("\"error\":\"{}\"", EscapeJsonText(cache.failure_reason)));

  capture.vertex_object = words.Load(kVertexShaderObject);
  capture.pixel_object = words.Load(kPixelShaderObject);
  capture.vertex_entry = FindShaderEntry(base, capture.vertex_object, kShaderStageVertex);
  capture.pixel_entry = FindShaderEntry(base, capture.pixel_object, kShaderStagePixel);
  std::string vertex_why, pixel_why;
  // A zero object counts as not read. The short circuit also means the object's microcode is read
  // from guest memory only when the cache has no entry for it.
  const bool vertex_read = capture.vertex_object != 0 &&
                           (capture.vertex_entry != nullptr ||
                            ReadShaderMicrocode(base, capture.vertex_object, 1, capture.vertex_microcode, &vertex_why));
  const bool pixel_read = capture.pixel_object != 0 &&
                          (capture.pixel_entry != nullptr ||
                           ReadShaderMicrocode(base, capture.pixel_object, 0, capture.pixel_microcode, &pixel_why));
  const std::uint32_t mode_control = words.Load(kRbModeControlWord);
  // DeviceWords works for any guest record. With a zero object it would point at guest address 0,
  // hence the zero test before each load whose object may be null.
  const DeviceWords vertex_object(base, capture.vertex_object);
  const std::uint32_t flags872 = capture.vertex_object != 0 ? vertex_object.Load(872) : 0;
  const auto unreadable = [&] {
    Refuse(capture, stop_context, "shader-object-unreadable",
           fmt::format("\"vs\":{{\"object\":{},\"read\":{},\"why\":\"{}\",\"flags872\":{},\"offset896\":{},"
                       "\"offset904\":{}}},\"ps\":{{\"object\":{},\"read\":{},\"why\":\"{}\"}},\"modecontrol10580\":{}",
                       capture.vertex_object, vertex_read, EscapeJsonText(vertex_why), flags872,
                       capture.vertex_object != 0 ? vertex_object.Load(896) : 0,
                       capture.vertex_object != 0 ? vertex_object.Load(904) : 0, capture.pixel_object, pixel_read,
                       EscapeJsonText(pixel_why), mode_control));
  };
  if (capture.pixel_object == 0 && vertex_read) {
    // A missing pixel shader is accepted only when the low three bits of the mode control are 5:
    // 0x0D passes, 0x04 is refused as unreadable.
    capture.depth_only = (mode_control & 7) == 5;
    if (!capture.depth_only) unreadable();
    if ((flags872 & 0x20) != 0)
      Refuse(capture, stop_context, "depth-only-vs-variant-uncovered",
             fmt::format("\"vs\":{{\"object\":{},\"flags872\":{},\"offset904\":{}}}", capture.vertex_object, flags872,
                         vertex_object.Load(904)));
  } else if (!vertex_read || !pixel_read) {
    unreadable();
  }

  // Without a cached entry there is no IdentifyShader fallback here, unlike in the pixel stage;
  // BuildVertexLayout gets the package and candidate fields as they stand.
  if (capture.vertex_entry != nullptr) {
    capture.vertex_entry->Identify();
    capture.vertex_package = capture.vertex_entry->package_entry;
    capture.vertex_candidates = capture.vertex_entry->candidates;
    capture.vertex_fetch_differing = capture.vertex_entry->fetch_words_differing;
  }
  if (capture.depth_only) {
    capture.pixel_package = &DepthOnlyPixelEntry();
  } else if (capture.pixel_entry != nullptr) {
    capture.pixel_entry->Identify();
    capture.pixel_package = capture.pixel_entry->package_entry;
    capture.pixel_candidates = capture.pixel_entry->candidates;
    capture.pixel_fetch_differing = capture.pixel_entry->fetch_words_differing;
  } else {
    capture.pixel_package = IdentifyShader(capture.pixel_microcode, kShaderStagePixel, capture.pixel_candidates,
                                           capture.pixel_fetch_differing);
  }
  if (Diagnostics() && capture.vertex_package != nullptr && capture.pixel_package != nullptr)
    NoteStartShaders(capture.vertex_package->name, capture.pixel_package->name);
  // Built before the identification check, so that a refusal for an unknown shader can also
  // describe the declaration through ShaderText.
  capture.layout = BuildVertexLayout(stop_context, base, device, capture.vertex_entry.get(),
                                     Microcode(capture.vertex_entry, capture.vertex_microcode), capture.inline_build,
                                     capture.vertex_package, capture.vertex_candidates,
                                     capture.vertex_fetch_differing);
  // Stopped by hand so that the slot leaves out the state capture that follows in the same scope.
  shaders.Stop();
  if (!capture.layout->ok)
    Refuse(capture, stop_context, capture.layout->reason, ShaderText(capture) + "," + capture.layout->detail);
  if (capture.vertex_package == nullptr || capture.pixel_package == nullptr) {
    const ShaderMicrocode& vs = Microcode(capture.vertex_entry, capture.vertex_microcode);
    const ShaderMicrocode& ps = Microcode(capture.pixel_entry, capture.pixel_microcode);
    // A stage the package does not know is dumped into the frame folder, once per shader.
    Refuse(capture, stop_context, "shader-not-identified",
           fmt::format("{},\"vs_sizes\":[{},{}],\"ps_sizes\":[{},{}],\"vs_dump\":{},\"ps_dump\":{}",
                       ShaderText(capture), vs.container_size, vs.microcode_size, ps.container_size,
                       ps.microcode_size,
                       capture.vertex_package != nullptr ? "null" : DumpShaderMicrocode(base, vs, true),
                       capture.pixel_package != nullptr ? "null" : DumpShaderMicrocode(base, ps, false)));
  }
  if (capture.pixel_package->textured) {
    if (capture.pixel_entry != nullptr) {
      // Samplers are read once per cached shader. samplers_read is set even when the read fails,
      // so a failure is remembered and not repeated on each draw. The result lives in the entry
      // here, but in the capture when there is no entry.
      if (!capture.pixel_entry->samplers_read) {
        capture.pixel_entry->samplers_ok =
            ReadShaderSamplers(base, capture.pixel_entry->microcode, capture.pixel_entry->samplers);
        capture.pixel_entry->samplers_read = true;
      }
      capture.samplers_ok = capture.pixel_entry->samplers_ok;
    } else {
      capture.samplers_ok = ReadShaderSamplers(base, capture.pixel_microcode, capture.samplers);
    }
  }

  CaptureRenderState(base, device, capture.render_state);
  for (std::size_t slot = 0; slot < kTargetSlots; ++slot) {
    capture.surfaces[slot] = words.Load(kColourTargetHeaders + 4 * static_cast<std::uint32_t>(slot));
    // The base is the low 12 bits of the surface word at offset 28: 0x12345 gives 0x345. An empty
    // slot keeps the base it came with.
    if (capture.surfaces[slot] != 0) capture.edram_bases[slot] = DeviceWords(base, capture.surfaces[slot]).Load(28) & 0xFFF;
  }
  // Slot 0 supplies the colour backing and slot 4 the depth backing; the backings of the remaining
  // slots are not looked up here.
  capture.colour_backing = BackingOf(capture.surfaces[0]);
  capture.depth_backing = BackingOf(capture.surfaces[4]);
  if (indexed) {
    capture.index_header = words.Load(kIndexBufferHeader);
    if (capture.index_header != 0) {
      const DeviceWords header(base, capture.index_header);
      capture.index_common = header.Load(0);
      capture.index_address = header.Load(24);
    }
  }
  // The low six bits enable one plane each. With bit 2 set, the four words at kClipPlanes + 32 go
  // to entries 8 to 11, and the entries of disabled planes are not written.
  const std::uint32_t clip_enables = capture.render_state[kClipControl] & 0x3F;
  for (std::uint32_t plane = 0; plane < 6; ++plane)
    if ((clip_enables >> plane) & 1)
      for (std::uint32_t i = 0; i < 4; ++i) capture.clip_planes[4 * plane + i] = words.Load(kClipPlanes + 16 * plane + 4 * i);

  const bool start_pair = capture.vertex_package->name == kStartVertexEntry &&
                          capture.pixel_package->name == kStartPixelEntry;
  // The draw count is read before NextOwnDraw is called for this draw. The limit of 16 and the
  // start pair apply only while records are on, so a measured run has no detailed draws.
  capture.detailed = capture.records && (OwnDrawCount() < 16 || start_pair);
  Dispatcher* dispatcher = host::ActiveDispatcher();
  if (dispatcher != nullptr && dispatcher->DeferredTranslation()) capture.draw_number = NextOwnDraw();

  // The start probe's draws and a start variation compare whole constant sets.
  const bool full_request = capture.inline_build || capture.start_matched || capture.detailed || variation;
  capture.vertex_version = VertexConstantShadow().version();
  capture.pixel_version = PixelConstantShadow().version();
  // The pending masks must be saved before TakeRequest clears them, because Restore needs them to
  // give the request back if the draw is skipped.
  capture.vertex_pending = VertexConstantShadow().pending();
  capture.pixel_pending = PixelConstantShadow().pending();
  // Placed after the last refusal on purpose of order: a refused draw leaves its groups pending,
  // and the next draw that gets this far carries them.
  VertexConstantShadow().TakeRequest(full_request, capture.vertex_whole, capture.vertex_delta);
  PixelConstantShadow().TakeRequest(full_request, capture.pixel_whole, capture.pixel_delta);
  // Draws belong to the swap that will end their frame, so those before the first swap get number
  // 1.
  capture.swap = host::SwapCount() + 1;
  // TakeRequest clears only the pending bits, so the images copied here still hold the full
  // constants of this draw.
  TraceConstants(capture);

}

}  // namespace gpu

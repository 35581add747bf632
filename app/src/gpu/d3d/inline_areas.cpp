/*
 * Owns the guest memory for discarded packets and inline vertices, and carries one inline quad at
 * a time from recording to submission. Vertex space is reserved in a ring, the draw and its
 * prepared request are left pending, and a later take copies the vertices out of guest memory,
 * swaps their words and submits. With deferred translation a queued task does the submitting;
 * otherwise the take does, synchronously when a frame is traced. One state object holds the areas
 * and the pending draw behind a mutex. The remaining code formats draws as JSON for the journal
 * and trace.
 */
#include "gpu/d3d/inline_areas.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "gpu/d3d/device_words.h"
#include "gpu/d3d/guarded_calls.h"
#include "gpu/diagnostics/frame_trace.h"
#include "gpu/host/device_owner.h"
#include "gpu/host/dispatcher.h"
#include "gpu/host/engine.h"
#include "gpu/host/engine_init.h"
#include "gpu/host/frame_counts.h"
#include "gpu/host/guest_reads.h"
#include "gpu/host/guest_thread.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/measurement.h"
#include "gpu/host/renderer_selection.h"
#include "gpu/host/stop.h"
#include "vantor/byte_order.h"
#include "vantor/memory.h"
#include "vantor/ppc_context.h"
#include "vantor/thread_state.h"

namespace gpu {
namespace {

// The mutex guards the plain members. The atomics can be read without it, so callers can test for
// a thread or a pending draw cheaply; pending is still written under the mutex so that it agrees
// with pending_draw.
struct InlineState {
  std::mutex mutex;
  vantor::memory::Memory* memory = nullptr;
  InlineAreas areas;
  std::uint32_t vertex_cursor = 0;
  std::atomic<std::uint32_t> begin_vertices_thread{0};
  std::atomic<std::uint32_t> last_reservation{0};
  std::atomic<bool> pending{false};
  PendingDraw pending_draw;
  std::shared_ptr<InlineBuild> pending_build;
  std::uint64_t calls = 0;
  std::uint64_t taken = 0;
};

InlineState& State() {
  static InlineState state;
  return state;
}

std::atomic<std::uint64_t> quads_drawn{0};



// The quad's vertex words as floats, null where not finite.
std::string VertexWords(vantor::memory::Memory* memory, const PendingDraw& draw) {
  // The product is taken in 64 bits so that a large count and stride cannot wrap.
  const std::uint64_t bytes = std::uint64_t{draw.count} * draw.stride;
  std::vector<std::uint8_t> raw(bytes);
  if (memory == nullptr || bytes == 0 || !host::ReadGuestMemory(memory, draw.vertices, raw.data(), bytes)) {
    return "[]";
  }
  std::string out = "[";
  for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
    // Guest words are swapped before being read as floats. JSON has no NaN or infinity, hence the
    // null.
    const std::uint32_t word = vantor::load_and_swap<std::uint32_t>(raw.data() + i);
    float value;
    std::memcpy(&value, &word, 4);
    if (i != 0) out += ',';
    out += std::isfinite(value) ? fmt::format("{}", value) : std::string("null");
  }
  return out + "]";
}

}  // namespace

bool EnsureInlineAreas() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  if (state.areas.discard != 0) return true;
  // Allocation goes through the calling thread's guest memory; on a thread without one the call
  // fails and can be repeated elsewhere.
  auto* thread = vantor::runtime::ThreadState::Get();
  if (thread == nullptr || thread->memory() == nullptr) return false;
  // Kept so that ReleaseInlineAreas frees through the same object that allocated.
  state.memory = thread->memory();
  for (std::uint32_t* area : {&state.areas.discard, &state.areas.vertices, &state.areas.patch}) {
    *area = state.memory->SystemHeapAlloc(kInlineAreaBytes, 4096, vantor::memory::kSystemHeapVirtual);
  }
  host::RecordJournal("native-d3d-inline-areas",
                      fmt::format(R"("discard":{},"discard_bytes":{},"discard_limit":{},"vertices":{},)"
                                  R"("vertex_bytes":{},"patch":{},"patch_bytes":{},"heap":"system","consumer":false)",
                                  state.areas.discard, kInlineAreaBytes, kWindowLimitSpan, state.areas.vertices,
                                  kInlineAreaBytes, state.areas.patch, kInlineAreaBytes));
  return state.areas.discard != 0 && state.areas.vertices != 0 && state.areas.patch != 0;
}

void ReleaseInlineAreas() {
  if (auto* thread = vantor::runtime::ThreadState::Get(); thread != nullptr && thread->memory() != nullptr) {
    // Comes before the lock, since TakePendingInlineDraw locks the same non-recursive mutex, and
    // before the areas are freed, since the draw's vertices can lie in them. The null context
    // makes PostInlineQuad drop the draw rather than submit it.
    TakePendingInlineDraw(nullptr, thread->memory()->virtual_membase(), "stop");
  }
  auto& state = State();
  std::lock_guard lock(state.mutex);
  if (state.memory == nullptr) return;
  const InlineAreas freed = state.areas;
  for (std::uint32_t area : {freed.discard, freed.vertices, freed.patch}) {
    if (area != 0) state.memory->SystemHeapFree(area);
  }
  const InlineCounters counters = CurrentInlineCounters();
  host::RecordJournal("native-d3d-inline-release",
                      fmt::format(R"("calls":{},"taken":{},"quads_drawn":{},"discard":{},"vertices":{},"patch":{},)"
                                  R"("scene_items":{},"scene_flushes":{})",
                                  state.calls, state.taken, quads_drawn.load(), freed.discard, freed.vertices,
                                  freed.patch, counters.scene_items, counters.scene_flushes));
  // Zeroed addresses make the next EnsureInlineAreas allocate afresh, and the null memory makes a
  // second release return early.
  state.areas = {};
  state.memory = nullptr;
}

// Answers a copy; the addresses are 0 before allocation and after release.
InlineAreas CurrentInlineAreas() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  return state.areas;
}

// Counts draws made pending, whether or not they were submitted later.
std::uint64_t InlineDrawCount() {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  return state.calls;
}

std::uint64_t QuadsDrawn() { return quads_drawn.load(); }

// 0 means no thread. GuardInlineCursor and SceneItemHook stop while it is set, and ReserveVertices
// demands that it equal the calling thread.
std::uint32_t BeginVerticesThread() { return State().begin_vertices_thread.load(std::memory_order_acquire); }
void SetBeginVerticesThread(std::uint32_t thread) {
  State().begin_vertices_thread.store(thread, std::memory_order_release);
}
std::uint32_t LastReservation() { return State().last_reservation.load(std::memory_order_acquire); }
void ClearLastReservation() { State().last_reservation.store(0, std::memory_order_release); }

// Rounds the cursor up to the alignment, a power of two, and goes back to 0 when the request would
// run past the area. With cursor 100, alignment 32 and 64 bytes, the offset is 128 and the cursor
// becomes 192. The caller must keep bytes within kInlineAreaBytes, since the fit is not tested
// again after going back to 0.
std::uint32_t RingOffset(std::uint32_t& cursor, std::uint32_t bytes, std::uint32_t alignment) {
  std::uint64_t offset = (std::uint64_t{cursor} + alignment - 1) & ~std::uint64_t{alignment - 1};
  if (offset + bytes > kInlineAreaBytes) offset = 0;
  cursor = static_cast<std::uint32_t>(offset + bytes);
  return static_cast<std::uint32_t>(offset);
}

// Serves a vertex reservation: r4 is the size in words, r5 the alignment in bytes, and r3 returns
// the address. Only the expected call site, on the thread set by SetBeginVerticesThread, is
// served.
void ReserveVertices(PPCContext& ctx) {
  HookScope scope("EA18-vertex-reserve");
  if (BeginVerticesThread() != host::CallingGuestThread() || ctx.lr != kVertexReserveReturn) {
    StopInOrder(&ctx, "EA18-ring-allocation-guard", 86);
  }
  // In 64 bits: 0x40000001 words must not wrap to 4 bytes.
  const std::uint64_t bytes = std::uint64_t{ctx.r4.u32} * 4;
  const std::uint32_t alignment = ctx.r5.u32;
  // The area itself starts on a 4096-byte boundary, so an aligned offset gives an aligned address
  // only up to that alignment. RingOffset's mask relies on the power-of-two test.
  if (bytes == 0 || bytes > kInlineAreaBytes || alignment == 0 || alignment > 4096 ||
      (alignment & (alignment - 1)) != 0) {
    StopInOrder(&ctx, "EA18-request-uncovered", 88);
  }
  auto& state = State();
  std::uint32_t address = 0;
  {
    std::lock_guard lock(state.mutex);
    address = state.areas.vertices + RingOffset(state.vertex_cursor, static_cast<std::uint32_t>(bytes), alignment);
  }
  state.last_reservation.store(address, std::memory_order_release);
  ctx.r3.u64 = address;
}

// Numbers the draw from 1 and replaces the stored one, so an earlier pending draw must be taken
// first or it is lost. The build arrives separately through SetPendingBuild; a take that finds
// none submits nothing.
std::uint64_t SetPendingDraw(PendingDraw draw) {
  auto& state = State();
  std::lock_guard lock(state.mutex);
  draw.call = ++state.calls;
  state.pending_draw = draw;
  state.pending.store(true, std::memory_order_release);
  return draw.call;
}

void SetPendingBuild(std::shared_ptr<InlineBuild> build) {
  auto& state = State();
  // Declared outside the lock scope so that a replaced build is destroyed after the mutex is
  // released.
  std::shared_ptr<InlineBuild> previous;
  {
    std::lock_guard lock(state.mutex);
    previous = std::move(state.pending_build);
    state.pending_build = std::move(build);
  }
}

bool HasPendingDraw() { return State().pending.load(std::memory_order_acquire); }

// Hands a pending draw on once, even if two threads arrive together: the flag is tested without
// the lock to leave early when nothing is pending, then again under it before being cleared.
void TakePendingInlineDraw(PPCContext* ctx, std::uint8_t* base, std::string_view taken_by) {
  auto& state = State();
  if (!state.pending.load(std::memory_order_acquire)) return;
  PendingDraw draw;
  std::shared_ptr<InlineBuild> build;
  std::uint64_t take = 0;
  {
    std::lock_guard lock(state.mutex);
    if (!state.pending.load(std::memory_order_relaxed)) return;
    draw = state.pending_draw;
    state.pending.store(false, std::memory_order_release);
    build = std::move(state.pending_build);
    take = ++state.taken;
  }
  // Runs after the lock is released, since a traced quad waits on the engine. What follows is only
  // the journal entry, written for the first 16 takes.
  const std::string result = PostInlineQuad(ctx, base, draw, std::move(build), taken_by);
  if (!DiagnosticsRequested() || take > 16) return;
  auto* thread = vantor::runtime::ThreadState::Get();
  vantor::memory::Memory* memory = thread != nullptr ? thread->memory() : host::RendererMemory();
  host::RecordJournal(
      "native-d3d-inline-draw",
      fmt::format(R"("call":{},"taken_by":{},"primitive":{},"count":{},"stride":{},"vertices":{},"vertex_words":{},)"
                  R"("shader12684":{},"shader12688":{},"target":{},"depth":{},"lr":{},"guest_thread":{},{})",
                  draw.call, host::JsonString(taken_by), draw.primitive, draw.count, draw.stride, draw.vertices,
                  VertexWords(memory, draw), draw.pixel_shader, draw.vertex_shader, draw.colour_target,
                  draw.depth_target, draw.lr, draw.guest_thread, result));
}

namespace {

// The floats are read as stored, so the bytes must already be in host order. Register 5 holding
// 0.5, 0.25, 1.5 and 2.5 is written as [5,0.5,0.25,1.5,2.5].
void AppendRegister(std::string& out, std::uint32_t index, const std::uint8_t* bytes) {
  float v[4];
  std::memcpy(v, bytes, 16);
  out += fmt::format("[{}", index);
  for (float f : v) out += std::isfinite(f) ? fmt::format(",{}", f) : std::string(",null");
  out += ']';
}

}  // namespace

std::string DescribeConstants(std::span<const std::uint8_t> image, std::uint32_t registers, bool skip_zero) {
  // 4096 bytes are 256 registers of 16 bytes; an image of another size is reported as such and not
  // read.
  if (image.size() != 4096) return R"("not-whole")";
  std::string out = "[";
  for (std::uint32_t i = 0; i < registers && i < 256; ++i) {
    float v[4];
    std::memcpy(v, image.data() + 16 * i, 16);
    // This compares floats, so a register of negative zeros is skipped as well.
    if (skip_zero && v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f && v[3] == 0.0f) continue;
    // A length above 1 means that something follows the opening bracket, so skipped registers
    // leave no stray comma.
    if (out.size() > 1) out += ',';
    AppendRegister(out, i, image.data() + 16 * i);
  }
  return out + "]";
}

// Lists the non-zero registers without enclosing brackets. A partial register at the end is
// ignored: 40 bytes cover registers 0 and 1. Zero is tested byte by byte, so negative zero is
// listed here, unlike in DescribeConstants.
std::string DescribeConstantTrace(std::span<const std::uint8_t> trace) {
  std::string out;
  for (std::uint32_t i = 0; i < 256 && 16 * (i + 1) <= trace.size(); ++i) {
    const std::uint8_t* bytes = trace.data() + 16 * i;
    if (std::all_of(bytes, bytes + 16, [](std::uint8_t b) { return b == 0; })) continue;
    if (!out.empty()) out += ',';
    AppendRegister(out, i, bytes);
  }
  return out;
}

namespace {

std::string FloatText(float f) { return std::isfinite(f) ? fmt::format("{}", f) : std::string("null"); }

void AppendListItem(std::string& list, const std::string& item) {
  if (!list.empty()) list += ',';
  list += item;
}

const char* FilterName(std::uint8_t filter) { return filter == 1 ? "linear" : "point"; }

const char* AddressName(std::uint8_t mode) {
  static constexpr const char* kNames[] = {"wrap", "mirror", "clamp", "border", "mirror-once"};
  // The bound keeps a mode of 5 or more from reading past the table.
  return mode < 5 ? kNames[mode] : "unknown";
}

}  // namespace

std::string DescribeTraceTexture(const TextureBinding& t) {
  static constexpr char kChannels[] = {'r', 'g', 'b', 'a', '0', '1'};
  std::string mapping;
  // Selectors 0 to 3 pick a channel, 4 and 5 the constants 0 and 1; the selectors 2, 1, 0, 3 print
  // as bgra.
  for (const std::uint8_t s : t.swizzle) mapping += s < 6 ? kChannels[s] : '?';
  std::string filter = fmt::format("{}/{}/{}", FilterName(t.min_filter), FilterName(t.mag_filter), FilterName(t.mip_filter));
  if (t.anisotropic != 0) filter += fmt::format("+anisotropic{}", t.max_anisotropy);
  return fmt::format(
      R"({{"reg":{},"key":{},"resolved":{},"format":{},"size":[{},{}],"levels":{},"mapping":{},"filter":{},)"
      R"("address":[{},{}],"version":{}}})",
      t.texture_register, t.key, t.resolved != 0, t.format, t.width, t.height, t.levels, host::JsonString(mapping),
      host::JsonString(filter), host::JsonString(AddressName(t.address[0])), host::JsonString(AddressName(t.address[1])),
      t.version);
}

// Reads the stream as host-order floats, so the vertices must already be copied in and swapped,
// and the request must not yet have been moved into a post. PostInlineQuad calls it between those
// two steps.
std::string DescribeInlineDraw(const PendingDraw& draw, const InlineBuild& build, std::string_view taken_by) {
  const DrawRequest& r = build.request;
  std::string vertices;
  if (build.stream >= 0 && static_cast<std::size_t>(build.stream) < r.streams.size()) {
    const auto& bytes = r.streams[static_cast<std::size_t>(build.stream)].inline_bytes;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      float f;
      std::memcpy(&f, bytes.data() + i, 4);
      AppendListItem(vertices, FloatText(f));
    }
  }
  std::string viewport, textures, shared;
  for (const float f : r.viewport) AppendListItem(viewport, FloatText(f));
  for (const TextureBinding& t : r.textures) AppendListItem(textures, DescribeTraceTexture(t));
  // Words are labelled from 256 in steps of 4, so the one at kBlockSwapMask + 2 appears as 264.
  // Zero words are left out.
  for (std::size_t word = kBlockSwapMask; word < kBlockEnd; ++word) {
    const std::uint32_t value = r.BlockWord(word);
    if (value == 0) continue;
    shared += fmt::format("{}[{},{}]", shared.empty() ? "" : ",", 256 + 4 * (word - kBlockSwapMask), value);
  }
  return fmt::format(
      R"("taken_by":{},"call":{},"build_thread":{},"take_thread":{},"lr":{},"vertices_at":{},"vertices":[{}],)"
      R"("vs":{},"ps":{},"color_key":{},"depth_key":{},"depth_only":{},"color_mask":{},"blend_control":{},)"
      R"("depth":[{},{},{}],"stencil":{},"cull":[{},{}],"topology":"{}","index_count":{},"base_vertex":{},)"
      R"("viewport":[{}],"scissor":[{},{},{},{}],"textures":[{}],"vs_c0_3":{},"ps_c":{},"shared_words":[{}],)"
      R"("versions":[{},{}],"async":{})",
      host::JsonString(taken_by), draw.call, draw.guest_thread, host::CallingGuestThread(), draw.lr, draw.vertices,
      vertices, host::JsonString(r.vertex_shader.name), host::JsonString(r.pixel_shader.name), r.color_surface_key,
      r.depth_surface_key, r.depth_only != 0, r.color_write_mask, r.blend_control, r.depth_enable != 0,
      r.depth_write != 0, r.depth_function, r.stencil_enable != 0, r.cull_front != 0, r.cull_back != 0,
      r.primitive_type == 1 ? "triangle-strip" : "triangle-list", r.index_count, r.base_vertex, viewport,
      r.scissor[0], r.scissor[1], r.scissor[2], r.scissor[3], textures, DescribeConstants(r.vertex_constants, 4, false),
      DescribeConstants(r.pixel_constants, 256, true), shared, r.vertex_constant_version, r.pixel_constant_version,
      r.pipeline_mode != 0);
}

// Works in place; a tail shorter than 4 bytes stays as it is. A second call would undo the first,
// so a buffer is swapped once, right after it is read from guest memory.
void SwapWords(std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes + i, 4);
    word = vantor::byte_swap(word);
    std::memcpy(bytes + i, &word, 4);
  }
}

namespace {

[[noreturn]] void OwnDrawUnproved(const PPCContext* ctx) {
  // The failure is recorded first, because StopInOrder does not return.
  RecordPostedFailure("BeginVertices-quad");
  StopInOrder(ctx, "BeginVertices-quad-own-draw-unproved", 88);
}

void CountOwnSubmission() {
  // Without a current owner the submission goes uncounted.
  if (DeviceOwner* owner = CurrentDeviceOwner()) owner->AddOwnSubmission();
}

std::atomic<std::uint32_t> snapshots{0};

// A copy of the quad's colour target into a texture of its own, noted for
// the traced frame's readback.
std::string TraceSnapshot(const DrawRequest& request) {
  ResolveRequest resolve;
  resolve.source_key = request.color_surface_key;
  // The counter fills the low 16 bits: the third snapshot gets key 0xFFFE0002, and after 65536
  // snapshots the keys repeat.
  resolve.destination_key = 0xFFFE0000u | (snapshots.fetch_add(1) & 0xFFFFu);
  // The size comes from the viewport, with fractions cut off. A zero width, height or source key
  // skips the copy, and the report then says copied is false.
  resolve.destination_width = static_cast<std::uint32_t>(request.viewport[2]);
  resolve.destination_height = static_cast<std::uint32_t>(request.viewport[3]);
  resolve.destination_format = 6;
  std::string report;
  bool copied = false;
  Dispatcher* dispatcher = host::ActiveDispatcher();
  if (dispatcher != nullptr && resolve.source_key != 0 && resolve.destination_width != 0 &&
      resolve.destination_height != 0) {
    copied = dispatcher->Run(
        [&](Engine& engine, std::string& why) {
          std::uint64_t sequence = 0;
          return engine.Resolve(resolve, sequence, why);
        },
        report);
    // Noted only after a successful copy, so the readback is not pointed at a key that was not
    // filled.
    if (copied) FrameTraceNoteSnapshot(resolve.destination_key);
  }
  return fmt::format(R"({{"key":{},"copied":{},"engine":{}}})", resolve.destination_key, copied,
                     host::JsonValueOrString(report));
}

}  // namespace

// Answers JSON members that the take adds to its journal entry. A missing build or context gives a
// reason and no draw; vertices that cannot be read, or a quad that cannot be submitted, stop the
// run.
std::string PostInlineQuad(PPCContext* ctx, std::uint8_t* base, PendingDraw& draw,
                           std::shared_ptr<InlineBuild> build, std::string_view taken_by) {
  (void)base;
  if (build == nullptr) return R"("gpu_draw":false,"reason":"no-request")";
  if (ctx == nullptr) return R"("gpu_draw":false,"reason":"dropped-at-stop")";
  auto* thread = vantor::runtime::ThreadState::Get();
  Dispatcher* dispatcher = host::ActiveDispatcher();
  if (dispatcher != nullptr && dispatcher->DeferredTranslation()) {
    // The vertices are copied now, because the ring may give the same bytes to a later reservation
    // before the task runs. The build is not inspected here; QuadTakeTask::Run does that.
    std::vector<std::uint8_t> bytes(kQuadBytes);
    if (thread == nullptr || !host::ReadGuestMemory(thread->memory(), draw.vertices, bytes.data(), kQuadBytes)) {
      StopInOrder(ctx, "BeginVertices-quad-vertices-unreadable", 88);
    }
    SwapWords(bytes.data(), bytes.size());
    // Taken before queuing, so the number is fixed at the take and not when the task runs. The
    // task counts the submission and quads_drawn itself, once it has posted the draw.
    const std::uint64_t own_draw = NextOwnDraw();
    if (!dispatcher->Enqueue(std::make_unique<QuadTakeTask>(std::move(build), std::move(bytes)))) {
      StopInOrder(ctx, "BeginVertices-quad-translation-stage-closed", 88);
    }
    return fmt::format(R"("gpu_draw":true,"deferred":true,"own_draw":{})", own_draw);
  }
  if (build->stream < 0 || static_cast<std::size_t>(build->stream) >= build->request.streams.size()) {
    return R"("gpu_draw":false,"reason":"no-request")";
  }
  // The read fills this buffer at the size the build gave it, which may be at most kQuadBytes.
  auto& stream = build->request.streams[static_cast<std::size_t>(build->stream)].inline_bytes;
  if (thread == nullptr || stream.size() > kQuadBytes ||
      !host::ReadGuestMemory(thread->memory(), draw.vertices, stream.data(), stream.size())) {
    StopInOrder(ctx, "BeginVertices-quad-vertices-unreadable", 88);
  }
  SwapWords(stream.data(), stream.size());
  std::string failure;
  // A traced quad runs synchronously between two copies of its target.
  const bool traced = FrameTraceIsActive();
  std::string description, before, engine_report;
  if (traced) {
    description = DescribeInlineDraw(draw, *build, taken_by);
    before = TraceSnapshot(build->request);
    build->request.report = 1;
    std::uint64_t sequence = 0;
    // Used by reference and not moved, since the snapshot after the draw still needs the request.
    const DrawRequest& request = build->request;
    if (dispatcher == nullptr || dispatcher->PostedFailure(failure) ||
        !dispatcher->Run([&](Engine& engine, std::string& report) { return engine.Draw(request, sequence, report); },
                         engine_report)) {
      OwnDrawUnproved(ctx);
    }
  } else if (dispatcher == nullptr || dispatcher->PostedFailure(failure) ||
             !dispatcher->PostDraw(std::move(build->request))) {
    // Reached when there is no dispatcher, PostedFailure answers true or the post is refused. On
    // success the request has been moved out of the build and must not be read again.
    OwnDrawUnproved(ctx);
  }
  CountOwnSubmission();
  const std::uint64_t own_draw = NextOwnDraw();
  // fetch_add answers the old count, so adding 1 gives this quad's own number.
  const std::uint64_t drawn = quads_drawn.fetch_add(1) + 1;
  if (traced) {
    FrameTraceOperation("quad-take", fmt::format(R"({},"engine":{},"before":{},"after":{})", description,
                                                 host::JsonValueOrString(engine_report), before,
                                                 TraceSnapshot(build->request)));
  }
  std::string out = fmt::format(R"("gpu_draw":true,"own_draw":{},"quads_drawn":{})", own_draw, drawn);
  // The text is still whole here, because only the request was moved out; it must consist of JSON
  // members to fit the entry.
  if (!build->text.empty()) out += "," + build->text;
  return out;
}

// Finishes a deferred quad by putting the vertices, already swapped by PostInlineQuad, into the
// stream and posting the request. build_ must be complete by the time this runs. A skipped build,
// or one without a valid stream, ends with nothing posted or counted.
void QuadTakeTask::Run() {
  if (build_->skipped || build_->stream < 0 ||
      static_cast<std::size_t>(build_->stream) >= build_->request.streams.size()) {
    return;
  }
  build_->request.streams[static_cast<std::size_t>(build_->stream)].inline_bytes = std::move(bytes_);
  Dispatcher* dispatcher = host::ActiveDispatcher();
  std::string failure;
  if (dispatcher != nullptr && !dispatcher->PostedFailure(failure) && dispatcher->PostDraw(std::move(build_->request))) {
    CountOwnSubmission();
    quads_drawn.fetch_add(1);
    return;
  }
  // There is no guest context here for StopInOrder, so the stop is requested and the exception
  // then leaves the task.
  RecordPostedFailure("BeginVertices-quad");
  RequestStop("BeginVertices-quad-own-draw-unproved", 88);
  throw TranslationStopped{};
}

}  // namespace gpu

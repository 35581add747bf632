/*
 * Turns a draw handed in by the draw entry into a census record and, when it fits a fixed
 * signature, a candidate for a run. RunStartProbe claims the producer mark, leaves early for draws
 * it does not examine, then fills a StartDraw and a StartCensusFacts from the request and guest
 * memory. StartSignatureFailures judges these, CensusText writes them out, EvaluateCandidate adds
 * the capture's checks, and AssembleStartRun answers whether a run is accepted. An accepted run is
 * journaled, or at the stop occurrence goes to StopAtOccurrence. The order matters, as later steps
 * read fields that earlier ones filled.
 */
#include "gpu/diagnostics/start_probe_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "gpu/d3d/producer_checkpoint.h"
#include "gpu/diagnostics/measure_swaps.h"
#include "gpu/diagnostics/start_isolated.h"
#include "gpu/diagnostics/start_occurrence_report.h"
#include "gpu/diagnostics/start_probe.h"
#include "gpu/diagnostics/start_request.h"
#include "gpu/diagnostics/start_switches.h"
#include "gpu/diagnostics/start_variation.h"
#include "gpu/host/fnv1a.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/host/stop.h"
#include "gpu/host/title_loading.h"
#include "gpu/shaders/microcode.h"
#include "gpu/shaders/vertex_layout.h"

namespace gpu {
namespace {

constexpr std::uint32_t kOne = 0x3F800000;
constexpr std::uint32_t kFloatPairFormat = 16;
// Limits only the journal: later start-pair draws are still counted and still carry their census
// text in the record.
constexpr std::uint64_t kJournaledCensus = 64;
constexpr std::uint32_t kProducerItemBytes = 224;

std::atomic<std::uint64_t> census_counter{0};

bool StartPair(const StartProbeInput& input) {
  return input.vs_name == kStartVertexShader && input.ps_name == kStartPixelShader;
}

// Reverses the bytes of each word from the request's host order to the guest's big-endian order:
// 00 00 80 3F becomes 3F 80 00 00. A tail shorter than a word is dropped, so 10 bytes give 8.
std::vector<std::uint8_t> GuestOrder(const StorageBytes& bytes) {
  std::vector<std::uint8_t> out(bytes.size() / 4 * 4);
  for (std::size_t i = 0; i < out.size(); i += 4)
    for (std::size_t b = 0; b < 4; ++b) out[i + b] = bytes[i + 3 - b];
  return out;
}

// Two failed reads with the same fields compare equal, so a caller that needs real data must test
// `read` as well.
bool Equal(const StartShaderRead& a, const StartShaderRead& b) {
  return a.read == b.read && a.binding == b.binding && a.relative_metadata == b.relative_metadata &&
         a.code_base == b.code_base && a.metadata_address == b.metadata_address && a.physical == b.physical &&
         a.container_header_words == b.container_header_words && a.metadata_words == b.metadata_words &&
         a.bytes == b.bytes;
}

const char* C40Class(const std::array<std::uint32_t, 4>& c40) {
  if (IsStartWhite(c40.data())) return "white";
  return IsStartRed(c40.data()) ? "red" : "other";
}

// Without a request the words are written as zeros, so the list keeps its length and the JSON its
// shape.
std::string RequestWords(const DrawRequest* request, std::size_t first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += fmt::format("{}{}", i == 0 ? "" : ",", request != nullptr ? RequestVertexWord(*request, first + i) : 0);
  return out;
}

// Gives JSON members without the outer braces, so that the driver can append more of them. The
// arguments are matched to the placeholders by position; a new member has to go into both lists at
// the same place.
std::string CensusText(const PPCContext& ctx, const StartProbeInput& input, const StartDraw& record,
                       const StartCensusFacts& facts, const std::vector<std::string>& failed) {
  const StartProducer& p = facts.producer;
  // An empty copy has the digest 0, which differs from both reference digests, so bytes that could
  // not be copied show as "a1_equal" false.
  const std::uint64_t vertices_fnv = StartFnv(record.vertices), indices_fnv = StartFnv(record.indices);
  std::string names;
  for (const std::string& name : failed) names += fmt::format("{}\"{}\"", names.empty() ? "" : ",", name);
  return fmt::format(
      "\"own_draw\":{},\"swap\":{},\"fence\":{},\"guest_thread\":{},\"lr\":{},\"r1\":{},"
      "\"producer\":{{\"call\":{},\"arrival\":{},\"thread_call\":{},\"taken_by_this_draw\":{},\"r3\":{},\"r4\":{},"
      "\"r5\":{},\"r1\":{}}},\"index_count\":{},\"start_index\":{},\"base_vertex\":{},\"max_index\":{},"
      "\"vertices\":{{\"address\":{},\"extent_bytes\":{},\"endian\":{},\"read\":{},\"fnv\":{},\"a1_equal\":{}}},"
      "\"indices\":{{\"descriptor\":{},\"physical\":{},\"endian\":{},\"read\":{},\"fnv\":{},\"a1_equal\":{}}},"
      "\"fetch0\":[{}],\"c0_c3\":[{}],\"c38_c40\":[{}],\"c40_class\":\"{}\",\"c40_a1_equal\":{},"
      "\"vs_constants_fnv\":{},\"ps_constants_fnv\":{},\"dirty_before\":[{}],\"signature_failed\":[{}]",
      record.own_draw, record.swap, input.fence, input.guest_thread, input.lr, ctx.r1.u32, p.call, p.arrival,
      p.thread_call, !p.taken, p.r3, p.r4, p.r5, p.r1, input.index_count, input.start_index, input.base_vertex,
      input.max_index, input.vertex_address, input.vertex_extent, input.vertex_endian, record.vertices.size(),
      StartFnvText(vertices_fnv), vertices_fnv == kStartReferenceVerticesFnv, input.index_descriptor, input.index_physical,
      input.index_endian, record.indices.size(), StartFnvText(indices_fnv), indices_fnv == kStartReferenceIndicesFnv,
      fmt::join(facts.fetch0, ","), RequestWords(input.request, 0, 16), RequestWords(input.request, 152, 12),
      C40Class(record.c40), IsStartWhite(record.c40.data()) || record.c40 == kStartReferenceRed,
      StartFnvText(StartFnv(record.vs_constants)), StartFnvText(StartFnv(record.ps_constants)), fmt::join(input.dirty_before, ","),
      names);
}

// The candidate evaluation of a signature draw: the retained request and the
// checks of what the capture read before and after the title's routine.
void EvaluateCandidate(const StartProbeInput& input, const StartScene& scene, const StartCapture& capture,
                       const StartCensusFacts& facts, StartDraw& record) {
  // The request is dereferenced untested; the driver calls this only when `holds` is true, which
  // includes a non-null request.
  const DrawRequest& request = *input.request;
  // The input is valid only during the call while the record can outlive it in a run, so the
  // request is copied.
  record.request = std::make_shared<const DrawRequest>(request.Copy());
  record.request_sha256 = StartRequestDigest(request);
  record.copies = StartRequestJson(request, input.fence);
  record.policy = capture.policy;
  record.variation = capture.variation;

  // Works on copies, because the record must keep the guest's byte order. Reversing vertex words
  // by four bytes and indices by two brings them to the order of the request's inline data: 3F 80
  // 00 00 becomes 00 00 80 3F, and 00 01 becomes 01 00.
  std::vector<std::uint8_t> vertices = record.vertices, indices = record.indices;
  for (std::size_t i = 0; i + 4 <= vertices.size(); i += 4) std::reverse(vertices.begin() + i, vertices.begin() + i + 4);
  for (std::size_t i = 0; i + 2 <= indices.size(); i += 2) std::swap(indices[i], indices[i + 1]);

  bool colours = true;
  // A constant register has four words, so c38 starts at word 4 * 38 = 152 and the twelve words up
  // to 163 cover c38 to c40.
  for (std::size_t i = 0; i < 12; ++i) colours = colours && scene.colors_c38_c40[i] == RequestVertexWord(request, 152 + i);
  // The size tests come before the comparison so that std::equal cannot run past the inline bytes.
  // A vertex range that could not be copied is empty and fails here.
  const bool stream = !request.streams.empty() && request.streams[0].inline_bytes.size() >= kStartVertexBytes &&
                      vertices.size() == kStartVertexBytes &&
                      std::equal(vertices.begin(), vertices.end(), request.streams[0].inline_bytes.begin());
  // Ties the captured scene to this draw: constants, fetch words, device, index descriptor, both
  // shader objects and the geometry must agree. In the bindings, index 0 is the pixel shader and
  // index 1 the vertex shader.
  const bool bindings_equal =
      scene.loaded && colours && std::equal(facts.fetch0.begin(), facts.fetch0.end(), scene.fetch_words.begin()) &&
      scene.device == facts.global_device && scene.index_descriptor == input.index_descriptor &&
      scene.shader_bindings[0] == input.ps_record.object && scene.shader_bindings[1] == input.vs_record.object &&
      stream && request.inline_indices == indices;

  bool repeat_equal = false;
  if (capture.scene_before.loaded && scene.loaded) {
    StartScene copy = capture.scene_before;
    // Word 198 of the render cache is allowed to differ between the two reads, so it is made equal
    // in a copy first. Any other difference that shows in the scene's JSON makes the repeat
    // unequal.
    copy.render_cache[198] = scene.render_cache[198];
    repeat_equal = StartSceneJson(copy) == StartSceneJson(scene);
  }
  // Testing `read` on the first pair is enough: Equal compares that flag too, so the second pair
  // must have been read as well.
  const bool entry_repeat = capture.shaders_before[0].read && capture.shaders_before[1].read &&
                            Equal(capture.shaders_before[0], capture.shaders_before_again[0]) &&
                            Equal(capture.shaders_before[1], capture.shaders_before_again[1]);
  // Builds on entry_repeat: the shaders read after the routine must equal a state that was already
  // stable before it, and the bound shader objects must not have changed.
  const bool entry_after = entry_repeat && Equal(capture.vs_after, capture.shaders_before[1]) &&
                           Equal(capture.ps_after, capture.shaders_before[0]) && capture.scene_after.loaded &&
                           capture.scene_after.shader_bindings == scene.shader_bindings;
  // One bit for each check, with staging_ok setting both 2 and 16. When all hold the mask is 127;
  // if only the bindings differ it is 127 - 4 = 123.
  const unsigned valid = (scene.loaded ? 1u : 0u) | (capture.staging_ok ? 2u : 0u) | (bindings_equal ? 4u : 0u) |
                         (capture.staging_stable && repeat_equal ? 8u : 0u) | (capture.staging_ok ? 16u : 0u) |
                         (capture.scene_after.loaded ? 32u : 0u) | (capture.staging_unchanged ? 64u : 0u);
  // The shaders are listed vertex first, the reverse of their order in the capture's arrays.
  // "shader_valid" is 7 when they also match after the routine, 3 when only the repeated read
  // before it matches, and 0 otherwise.
  record.candidate = fmt::format(
      "{{\"candidate_at_entry\":{},\"valid\":{},\"shader_valid\":{},\"bindings_equal\":{},\"repeat_equal\":{},"
      "\"atlas\":{{\"physical\":{},\"sha256\":\"{}\",\"read\":{},\"repeat_equal\":{},\"after_equal\":{}}},"
      "\"shaders\":[{},{}],\"shaders_repeat_equal\":{},\"shaders_after_equal\":{},\"repeat\":{},\"after\":{}}}",
      capture.matched, valid, entry_after ? 7 : entry_repeat ? 3 : 0, bindings_equal, repeat_equal,
      capture.staging_address, capture.staging_sha256, capture.staging_ok, capture.staging_stable,
      capture.staging_unchanged, StartShaderReadJson(capture.shaders_before[1], true),
      StartShaderReadJson(capture.shaders_before[0], false), entry_repeat, entry_after,
      StartSceneJson(capture.scene_before), StartSceneJson(capture.scene_after));
}

std::string OwnDraws(const std::vector<StartDraw>& run) {
  std::string out;
  for (const StartDraw& draw : run) out += fmt::format("{}{}", out.empty() ? "" : ",", draw.own_draw);
  return out;
}

void JournalLot(const StartRunAccepted& accepted) {
  std::string draws;
  for (const StartDraw& draw : accepted.run)
    draws += fmt::format("{}{{\"own_draw\":{},\"swap\":{},\"vertices_a1\":{},\"indices_a1\":{},\"c40\":[{}]}}",
                         draws.empty() ? "" : ",", draw.own_draw, draw.swap,
                         StartFnv(draw.vertices) == kStartReferenceVerticesFnv,
                         StartFnv(draw.indices) == kStartReferenceIndicesFnv, fmt::join(draw.c40, ","));
  host::RecordJournal("native-d3d-start-lot",
                      fmt::format("\"occurrence\":{},\"stop_occurrence\":{},\"preceded_by_signature_draw\":{},"
                                  "\"draws\":[{}],\"continues\":true",
                                  accepted.occurrence, StartStopOccurrence(), accepted.preceded_by_signature_draw,
                                  draws));
}

// The variation "B1" must have varied exactly the accepted run.
void CheckVariedRun(PPCContext& ctx, const std::vector<StartDraw>& run) {
  // Selections 0 and -1 have no varied run to compare, so they pass without a check.
  if (StartVariation() != 1) return;
  StartVariationState& state = ProcessStartVariation();
  bool finished;
  std::vector<std::uint64_t> varied;
  {
    // The lock covers only the copying; the comparison and the rejection below run without it.
    std::lock_guard lock(state.mutex);
    finished = state.finished;
    varied = state.own_draws;
  }
  std::vector<std::uint64_t> lot;
  for (const StartDraw& draw : run) lot.push_back(draw.own_draw);
  // The draw numbers must agree in value, count and order: a lot of 5,6,7 against varied draws 5,6
  // is rejected, and so is a variation that has not finished.
  if (finished && varied == lot) return;
  RejectStartVariation(ctx, "accepted-lot-differs-from-varied-run",
                       fmt::format("\"lot\":[{}],\"varied\":[{}]", fmt::join(lot, ","), fmt::join(varied, ",")));
}

// Checks the variation first, then re-renders the run, journals the outcome, and only then chooses
// the exit. An unproved re-run ends with 88 before the report is written; otherwise the report
// comes before the stop with 86, since nothing after that call runs.
[[noreturn]] void StopAtOccurrence(PPCContext& ctx, std::uint8_t* base, const StartProbeInput& input,
                                   const StartCensusFacts& facts, const StartRunAccepted& accepted) {
  CheckVariedRun(ctx, accepted.run);
  const StartIsolated isolated =
      RunStartIsolated(accepted.run, CurrentStartIsolatedEnvironment(input.invalidate_constants));
  // Written before the result is tested, so that a failed re-run leaves its record too. A summary
  // is spliced in as JSON members; the text "null" is not a member and needs the "summary" key in
  // front.
  host::RecordJournal("native-d3d-start-isolated",
                      fmt::format("\"occurrence\":{},\"own_draws\":[{}],{},\"policy\":{},\"variation\":{}",
                                  accepted.occurrence, OwnDraws(accepted.run),
                                  isolated.summary == "null" ? "\"summary\":null" : isolated.summary,
                                  StartPolicyJson(), StartVariationJson()));
  if (!isolated.ok) StopInOrder(&ctx, "native-d3d-start-isolated-unproved", 88);
  ReportStartOccurrence(base, input, facts, accepted, isolated);
  StopInOrder(&ctx, host::kStartProbeComplete, 86);
}

}  // namespace

std::uint32_t RequestVertexWord(const DrawRequest& request, std::size_t index) {
  // The whole word must lie inside the constants: index 160 uses bytes 640 to 643 and so needs at
  // least 644. The memcpy below avoids any demand on the alignment of the buffer.
  if (4 * index + 4 > request.vertex_constants.size()) return 0;
  std::uint32_t word;
  std::memcpy(&word, request.vertex_constants.data() + 4 * index, 4);
  return word;
}

std::uint64_t StartFnv(const std::vector<std::uint8_t>& bytes) {
  // Zero in place of the hash's offset basis lets a reader tell "no bytes" from a digest of real
  // data.
  return bytes.empty() ? 0 : Fnv1a64(kFnvOffsetBasis, bytes.data(), bytes.size());
}

std::string StartFnvText(std::uint64_t value) { return fmt::format("\"{:016x}\"", value); }

std::uint32_t StartGuestWord(std::uint8_t* base, std::uint32_t address) {
  std::uint32_t word = 0;
  // The result does not tell a stored zero from a failed read, so callers treat 0 as no value.
  if (address == 0 || !ReadGuestWord(ReadCheckedGuest, base, address, word)) return 0;
  return word;
}

std::uint64_t StartCensusCount() { return census_counter.load(); }

// Evaluates the whole table without stopping at the first failure, so the census names each item
// that kept a draw out. An empty result means that the signature holds.
std::vector<std::string> StartSignatureFailures(const StartProbeInput& input, const StartDraw& record,
                                                const StartCensusFacts& facts) {
  std::vector<std::string> failed;
  const auto item = [&failed](const char* name, bool holds) {
    if (!holds) failed.emplace_back(name);
  };
  static const DrawRequest kEmpty;
  const DrawRequest& r = input.request != nullptr ? *input.request : kEmpty;
  const StartScene empty_scene{};
  const StartScene& scene = input.scene != nullptr ? *input.scene : empty_scene;

  item("entry-lr", input.lr == kStartDrawSite && input.indexed != 0);
  item("producer-origin", facts.producer.arrival != 0 && !facts.producer.taken);
  // The counts fit the bytes kept of a draw: 96 indices of two bytes are the 192 of
  // kStartIndexBytes.
  item("indices", input.primitive == 4 && input.index_count == 96 && r.index_format == 0 && input.index_endian == 1);
  // A highest index of 63 means 64 vertices; at the stride of 16 checked below they fill the 1024
  // bytes of kStartVertexBytes.
  item("vertex-range", input.max_index == 63 && input.base_vertex == 0);
  // A pair of 32-bit floats: format 16, or the same eight bytes fetched raw.
  const auto element = [&r](std::size_t i, const char* semantic, std::uint32_t offset) {
    const VertexElement& e = (*r.vertex_elements)[i];
    return std::strcmp(e.semantic_name, semantic) == 0 && e.semantic_index == 0 &&
           (e.format == kFloatPairFormat || e.format == RawVertexFormat(8)) && e.stream == 0 && e.offset == offset;
  };
  // The null and size tests must stay ahead of the element calls, which index the list unchecked.
  // Two eight-byte elements at offsets 0 and 8 account for the stride of 16.
  item("vertex-layout", r.vertex_elements != nullptr && r.vertex_elements->size() == 2 &&
                            element(0, "POSITION", 0) && element(1, "TEXCOORD", 8) && r.streams.size() == 1 &&
                            r.streams[0].stride == 16 && input.fetch_slots != nullptr &&
                            *input.fetch_slots == std::vector<std::uint32_t>{95} && input.vertex_endian == 2);
  // CopyGuestRange gives either the full size or nothing, so the size tests fail when a range
  // leaves the physical window.
  item("extent", input.vertex_extent >= kStartVertexBytes && record.vertices.size() == kStartVertexBytes &&
                     record.indices.size() == kStartIndexBytes);
  const std::array<std::uint32_t, 6>& f = facts.fetch0;
  // Of word 1 only the low 12 bits are fixed, since the upper bits hold the atlas address, which
  // may vary. The atlas item compares that part with the texture's key: 0x1A345002 passes here and
  // asks for key 0x1A345000.
  item("fetch0", f[0] == 0x08000002 && (f[1] & 0xFFF) == 2 && f[2] == 0x001FE3FF && f[3] == 0x00A80248 && f[4] == 3 &&
                     f[5] == 0x218);
  item("atlas", r.textures.size() == 1 && r.textures[0].texture_register == 0 && r.textures[0].resolved == 0 &&
                    r.textures[0].format == 61 && r.textures[0].width == 1024 && r.textures[0].height == 256 &&
                    r.textures[0].key == (f[1] & ~0xFFFu));
  item("state", input.state_words == std::array<std::uint32_t, 6>{0x00700264, 0x07000706, 0xAA000004, 0x00018000,
                                                                   0x43F, 15});
  item("viewport-scissor", r.viewport == std::array<float, 6>{0, 0, 1280, 720, 0, 1.0f} &&
                               r.scissor == std::array<std::int32_t, 4>{0, 0, 1280, 720});
  item("target", r.color_surface_key == facts.target_header && r.depth_surface_key == 0 && facts.target_found &&
                     facts.target.kind == 0 && facts.target.args[0] == 1280 && facts.target.args[1] == 720 &&
                     facts.target.args[3] == 0);
  // The word read through the global device pointer must lead back to the device this draw was
  // made on.
  item("device-state", facts.device_state == facts.device);
  // Register c38 must be four times 1.0 and c39 four times 0. The comparison is on bits, so a
  // negative zero, 0x80000000, does not pass as 0.
  bool c38 = 4 * 156 <= r.vertex_constants.size();
  for (std::size_t i = 152; i < 156; ++i) c38 = c38 && RequestVertexWord(r, i) == kOne;
  for (std::size_t i = 156; i < 160; ++i) c38 = c38 && RequestVertexWord(r, i) == 0;
  item("c38-c39", c38);
  item("c40", IsStartRed(record.c40.data()) || IsStartWhite(record.c40.data()));
  const std::string_view route = StartRecycleRoute(scene);
  item("vs-route", route == "inherited" || route == "cached-base-fast-reuse");
  item("contract-cache", CheckStartContract(scene));
  return failed;
}

// Runs on the drawing thread. Draws that return early get no census entry, and control comes back
// to the caller unless an accepted run has reached the stop occurrence.
void RunStartProbe(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, const StartProbeInput& input) {
  ProducerMark& mark = CurrentProducerMark();
  StartCensusFacts facts;
  // The mark is copied before it is flagged, so `taken` tells whether an earlier draw had claimed
  // it. Flagging comes ahead of the early returns: a draw of another shader pair claims the mark
  // too, and a later draw that finds it still flagged fails "producer-origin".
  facts.producer = {mark.call, mark.arrival, mark.thread_call, mark.r3, mark.r4, mark.r5, mark.r1,
                    mark.taken_by_this_draw};
  mark.taken_by_this_draw = true;

  // While swaps are being measured only the shader names are noted; the run state is neither read
  // nor changed.
  if (MeasureSwapCount() > 0) {
    NoteStartShaders(input.vs_name, input.ps_name);
    return;
  }
  StartRunState& state = StartRun();
  // A run has to be unbroken, so a draw with any other shader pair rejects what has gathered so
  // far. The state's lock is held for that change.
  if (!StartPair(input)) {
    std::lock_guard lock(state.lock);
    RejectStartRun(state, "broken-by-other-draw");
    return;
  }
  NoteStartShaders(input.vs_name, input.ps_name);

  static const StartScene kEmptyScene{};
  static const StartCapture kEmptyCapture{};
  const StartScene& scene = input.scene != nullptr ? *input.scene : kEmptyScene;
  const StartCapture& capture = input.capture != nullptr ? *input.capture : kEmptyCapture;

  StartDraw record;
  record.own_draw = input.own_draw;
  record.swap = host::SwapCount();
  record.thread_call = facts.producer.thread_call;
  record.guest_thread = input.guest_thread;
  if (input.request != nullptr) {
    // Register c40 starts at word 4 * 40 = 160. Without a request the colour and the constants
    // keep their defaults.
    for (std::size_t i = 0; i < 4; ++i) record.c40[i] = RequestVertexWord(*input.request, 160 + i);
    record.vs_constants = GuestOrder(input.request->vertex_constants);
    record.ps_constants = GuestOrder(input.request->pixel_constants);
  }
  // Fixed sizes are copied whatever the draw's own extent is; the "extent" item checks afterwards
  // that the draw really covers them.
  record.vertices = CopyGuestRange(base, input.vertex_address, kStartVertexBytes);
  record.indices = CopyGuestRange(base, input.index_physical, kStartIndexBytes);
  record.vertex_address = input.vertex_address;
  record.index_physical = input.index_physical;

  facts.device = device;
  // Six consecutive words, from device + 0x480 to device + 0x494.
  for (std::uint32_t i = 0; i < 6; ++i) facts.fetch0[i] = StartGuestWord(base, device + 0x480 + 4 * i);
  facts.target_header = StartGuestWord(base, device + 0x3090);
  facts.target_found = Resources().Find(facts.target_header, facts.target);
  facts.global_device = StartGuestWord(base, kStartDeviceGlobal);
  // The pointer is tested here because StartGuestWord refuses only address 0; a null pointer plus
  // 0x10 would be read as an ordinary address.
  facts.device_state = facts.global_device != 0 ? StartGuestWord(base, facts.global_device + 0x10) : 0;
  record.atlas_physical = facts.fetch0[1] & ~0xFFFu;
  // An address word outside the 512 MiB window is skipped and leaves the digest at its default; a
  // range that starts inside but runs past the end copies nothing and gives 0.
  if (facts.fetch0[1] < 0x20000000) record.atlas_fnv = StartFnv(CopyGuestRange(base, record.atlas_physical, kStartStagingBytes));

  // Must follow the reads above, since the items judge the record's bytes and the facts together;
  // the names it returns go into the census text.
  const std::vector<std::string> failed = StartSignatureFailures(input, record, facts);
  const std::string_view route = StartRecycleRoute(scene);
  record.census = CensusText(ctx, input, record, facts, failed) +
                  fmt::format(",\"item\":{{\"address\":{},\"hex\":\"{}\"}},\"atlas_fnv\":{},\"before_read\":{},"
                              "\"vs_route\":\"{}\"",
                              facts.producer.r4, GuestRangeHex(facts.producer.r4, kProducerItemBytes),
                              StartFnvText(record.atlas_fnv), scene.loaded, route);
  record.before = StartSceneJson(scene);
  record.vs_route = route;
  // fetch_add answers the count before this draw, so the values 0 to 63 are journaled, which are
  // the first 64 draws.
  if (census_counter.fetch_add(1) < kJournaledCensus) host::RecordJournal("native-d3d-start-census", record.census);
  const bool holds = failed.empty() && input.request != nullptr;
  if (holds) EvaluateCandidate(input, scene, capture, facts, record);

  // A draw that fails the signature is handed over as well, with `holds` false, so the run logic
  // sees the whole sequence of start-pair draws. The record is moved from here and must not be
  // used below; an accepted run brings its draws back in `accepted`.
  StartRunAccepted accepted = AssembleStartRun(state, std::move(record), holds);
  if (!accepted.accepted) return;
  // With a stop occurrence of 3, accepted occurrence 2 is journaled and drawing goes on, while 3
  // falls through to the stop.
  if (accepted.occurrence < static_cast<std::uint64_t>(StartStopOccurrence())) {
    JournalLot(accepted);
    return;
  }
  StopAtOccurrence(ctx, base, input, facts, accepted);
}

}  // namespace gpu

/*
 * Turns an accepted run into a full journal entry and a short stop summary. ReportStartOccurrence
 * reads guest memory again for each draw, compares it with the data kept in the StartDraw records,
 * dumps the raw bytes to files and formats the findings into one JSON body. StartStopSummary draws
 * on the accepted run, the isolated result, the variation number and the policy text, and reads no
 * guest memory itself. Both return or record bare members without outer braces, and their format
 * arguments are matched to placeholders by position, so a member and its argument must be added or
 * moved together.
 */
#include "gpu/diagnostics/start_occurrence_report.h"

#include <fmt/format.h>

#include "gpu/d3d/inline_areas.h"
#include "gpu/diagnostics/start_inspection.h"
#include "gpu/diagnostics/start_probe.h"
#include "gpu/diagnostics/start_variation.h"
#include "gpu/diagnostics/start_words.h"
#include "gpu/host/journal.h"
#include "gpu/host/json_text.h"
#include "gpu/resources/resource_registry.h"
#include "gpu/resources/texture_registry.h"
#include "gpu/shaders/microcode.h"

namespace gpu {
namespace {

// Address 0 gives an empty text, which the body prints as an empty "words" list instead of reading
// guest address 0.
std::string Words(std::uint8_t* base, std::uint32_t address, std::uint32_t count) {
  return address == 0 ? std::string() : FormatGuestWords(base, address, count);
}

// Values are joined with commas and not escaped, so quoted ones must hold no quotes or
// backslashes. An empty string still adds its two quotes, which keeps the separators right: file
// dumps that were not written appear as "" in the list.
template <typename T>
std::string Joined(const std::vector<T>& values, bool quoted) {
  std::string out;
  // The pattern is picked at run time, so it has to go through fmt::runtime; fmt checks plain
  // format strings while compiling.
  for (const T& value : values)
    out += fmt::format(fmt::runtime(quoted ? "{}\"{}\"" : "{}{}"), out.empty() ? "" : ",", value);
  return out;
}

// A field that is one JSON value, or null when it is empty.
std::string Value(std::string_view text) { return host::JsonValueOrString(text); }

// A list of members, or nothing.
std::string Members(std::string_view text) { return text.empty() ? std::string() : std::string(text) + ","; }

}  // namespace

std::string StartStopSummary(const StartRunAccepted& accepted, const StartIsolated& isolated, int variation) {
  std::vector<std::uint64_t> own_draws, fences;
  std::vector<std::string> digests;
  for (const StartDraw& draw : accepted.run) {
    own_draws.push_back(draw.own_draw);
    fences.push_back(draw.fence);
    digests.push_back(draw.request_sha256);
  }
  // "bytes" is computed from the image size, not from a file: 1280 x 720 gives 3686400 even if
  // rgba_file is empty. The product is widened to 64 bits first. An empty run prints swap 0
  // instead of calling back() on it, and a variation other than 1 prints as "none".
  return fmt::format(
      "\"stop\":\"native-d3d-start-occurrence\",\"occurrence\":{{\"number\":{},\"own_draws\":[{}],\"swap\":{},"
      "\"fences_normal\":[{}],\"clear_fence\":{},\"fences_isolated\":[{}],\"read_fence\":{},\"request_sha256\":[{}]}},"
      "\"rgba\":{{\"file\":\"{}\",\"bytes\":{},\"width\":{},\"height\":{},\"format\":\"R8G8B8A8_UNORM\","
      "\"sha256\":\"{}\"}},\"policy\":{},\"variation\":\"{}\"",
      accepted.occurrence, Joined(own_draws, false), accepted.run.empty() ? 0 : accepted.run.back().swap,
      Joined(fences, false), isolated.clear_fence, fmt::join(isolated.draw_fences, ","), isolated.read_fence,
      Joined(digests, true), isolated.rgba_file, std::uint64_t{isolated.width} * isolated.height * 4, isolated.width,
      isolated.height, isolated.rgba_sha256, StartPolicyJson(), variation == 1 ? "B1" : "none");
}

// Members such as "contiguous", "pattern" and "white" are fixed text, not computed here, so they
// are true only if the caller passes a run of that shape.
void ReportStartOccurrence(std::uint8_t* base, const StartProbeInput& input, const StartCensusFacts& facts,
                           const StartRunAccepted& accepted, const StartIsolated& isolated) {
  const std::vector<StartDraw>& run = accepted.run;
  std::string draws, retention;
  std::vector<std::uint64_t> own_draws;
  std::vector<std::string> files;
  bool retention_all = true, vertices_equal = true, indices_equal = true;
  // Only the first draw's c40 is compared. An empty run gives false here, while the vertex, index
  // and retention flags start out true and would stay so.
  const bool red_equal = !run.empty() && run.front().c40 == kStartReferenceRed;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const StartDraw& d = run[i];
    // d.census goes in as bare members and the format adds the comma after it, so it must be
    // neither empty nor end in a comma.
    draws += fmt::format("{}{{{},\"before\":{},\"request_sha256\":\"{}\",\"copies\":{},\"n5\":{},\"variation\":{},"
                         "\"policy\":{}}}",
                         i == 0 ? "" : ",", d.census, Value(d.before), d.request_sha256, Value(d.copies),
                         Value(d.candidate), Value(d.variation), Value(d.policy));
    // These three checks read guest memory again at report time and compare hashes with what was
    // kept for the draw. A false value means the memory no longer gives the same bytes. The atlas
    // is compared with a stored hash, the other two with hashes of stored bytes.
    const bool vertices = StartFnv(CopyGuestRange(base, d.vertex_address, kStartVertexBytes)) == StartFnv(d.vertices);
    const bool indices = StartFnv(CopyGuestRange(base, d.index_physical, kStartIndexBytes)) == StartFnv(d.indices);
    const bool atlas = StartFnv(CopyGuestRange(base, d.atlas_physical, kStartStagingBytes)) == d.atlas_fnv;
    // One mismatch keeps retention_all false for the rest of the loop, but the reads above have
    // already been made, so each draw still gets its own entry.
    retention_all = retention_all && vertices && indices && atlas;
    retention += fmt::format("{}{{\"own_draw\":{},\"vertices\":{},\"indices\":{},\"atlas\":{}}}", i == 0 ? "" : ",",
                             d.own_draw, vertices, indices, atlas);
    own_draws.push_back(d.own_draw);
    // The reference comparison uses the kept bytes, not the fresh read, so memory reused since the
    // draw cannot affect it.
    vertices_equal = vertices_equal && StartFnv(d.vertices) == kStartReferenceVerticesFnv;
    indices_equal = indices_equal && StartFnv(d.indices) == kStartReferenceIndicesFnv;
    // The index keeps names apart between draws: the first draw's vertices become
    // "start-occurrence-draw0-vertices.bin".
    files.push_back(WriteStartOccurrence(fmt::format("draw{}-{}", i, "vertices.bin"), d.vertices));
    files.push_back(WriteStartOccurrence(fmt::format("draw{}-{}", i, "indices.bin"), d.indices));
    files.push_back(WriteStartOccurrence(fmt::format("draw{}-{}", i, "vs-constants.bin"), d.vs_constants));
    files.push_back(WriteStartOccurrence(fmt::format("draw{}-{}", i, "ps-constants.bin"), d.ps_constants));
  }

  const std::uint32_t device = facts.device;
  // Clears the low twelve bits: 0x1A2B3C02 becomes page 0x1A2B3000.
  const std::uint32_t page = facts.fetch0[1] & ~0xFFFu;
  std::vector<std::uint8_t> atlas;
  // For a fetch word at or above 0x20000000 the atlas stays empty, and the body then shows "read"
  // 0 and "nonzero" 0.
  if (facts.fetch0[1] < 0x20000000) atlas = CopyGuestRange(base, page, kStartStagingBytes);
  std::size_t nonzero = 0;
  // The count tells a region that is all zeros from one with content, which the hash alone does
  // not show at a glance.
  for (std::uint8_t byte : atlas) nonzero += byte != 0 ? 1 : 0;
  const std::vector<std::uint8_t> vs_code = CopyGuestRange(base, input.vs_record.physical, input.vs_record.length);
  const std::vector<std::uint8_t> ps_code = CopyGuestRange(base, input.ps_record.physical, input.ps_record.length);
  files.push_back(WriteStartOccurrence("atlas.bin", atlas));
  files.push_back(WriteStartOccurrence("vs.ucode", vs_code));
  files.push_back(WriteStartOccurrence("ps.ucode", ps_code));
  std::uint64_t layout = 0, version = 0;
  // The lookup uses the page address, not the raw fetch word. If nothing is found, layout and
  // version are printed as 0.
  const bool known = FindTextureBase(page, layout, version);
  // The offset is repeated in the member name "texture_30F8", so the two must be changed together.
  const std::uint32_t texture_descriptor = StartGuestWord(base, device + 0x30F8);
  const std::uint32_t depth_header = StartGuestWord(base, device + 0x30A0);
  // Passed as the end to match, with the vertex address as the largest start. For vertices at
  // 0x40002000 with extent 0x100 the end is 0x40002100, so a block at 0x40001000 of length 0x1100
  // is reported, as it starts before the vertices and ends with them.
  const std::uint32_t vertex_end = input.vertex_address + input.vertex_extent;
  // Passing the device as the excluded address keeps pairs within its first 0x5800 bytes out of
  // vertex_headers. The 32 and 52 bytes dumped for the two headers cover the same 8 and 13 words
  // that "descriptors" lists.
  const std::string owners = fmt::format(
      "{{\"index_header\":{},\"atlas_header\":{},\"vertex_headers\":{},\"producer_item\":{{\"address\":{},"
      "\"hex\":\"{}\"}}}}",
      DescribeGuestResource(base, input.index_descriptor, 32), DescribeGuestResource(base, texture_descriptor, 52),
      FindGuestReferences(base, device, input.vertex_address, vertex_end), facts.producer.r4,
      GuestRangeHex(facts.producer.r4, 224));
  // Read at report time and printed beside input.cursor_before, so a reader can see how far the
  // three words moved.
  const std::uint32_t cursor_after[3] = {StartGuestWord(base, device + 0x30), StartGuestWord(base, device + 0x34),
                                         StartGuestWord(base, device + 0x38)};
  const std::uint32_t target_header = facts.target_header;
  ResourceEntry target;
  // An unknown target still gets a full entry, with generation 0, samples 0 and eight zero args,
  // so the shape of the JSON does not change.
  const bool target_known = Resources().Find(target_header, target);
  // Null when the run is empty or its last request was not retained; viewport and scissor then
  // print as empty lists and the key as 0. The pointer is borrowed from the run, which outlives
  // its use here.
  const DrawRequest* last = run.empty() ? nullptr : run.back().request.get();
  // The text is followed by "vs_code" in the same object, so it needs a trailing comma when
  // present and must add nothing when empty. The state text below is handled the same way.
  std::string shader_text = Members(input.shader_text);

  // Doubled braces print as single ones, so three in a row before "vs_code" are an opening brace
  // and then the placeholder for shader_text.
  const std::string body = fmt::format(
      "\"lot\":{{\"occurrence\":{},\"own_draws\":[{}],\"contiguous\":true,\"pattern\":\"four equal reds then white\","
      "\"preceded_by_signature_draw\":{},\"following_draw_executed\":false,\"rejected_runs\":{},\"census\":{}}},"
      "\"draws\":[{}],\"a1\":{{\"vertices_equal\":{},\"indices_equal\":{},\"red_words_equal\":{},\"white\":true}},"
      "\"shaders\":{{{}\"vs_code\":{{\"physical\":{},\"bytes\":{},\"fnv\":{}}},\"ps_code\":{{\"physical\":{},"
      "\"bytes\":{},\"fnv\":{}}}}},"
      "\"atlas\":{{\"fetch0\":[{}],\"physical\":{},\"read\":{},\"fnv\":{},\"nonzero\":{},"
      "\"headers_by\":\"owners.atlas_header\",\"own_copy\":{{\"known\":{},\"layout\":{},\"version\":{}}},"
      "\"textures\":[{}]}},"
      "\"descriptors\":{{\"texture_30F8\":{{\"address\":{},\"words\":[{}]}},\"index_308C\":{{\"address\":{},"
      "\"words\":[{}]}}}},"
      "\"state\":{{{}\"viewport\":[{}],\"scissor\":[{}]}},"
      "\"target\":{{\"header\":{},\"key\":{},\"generation\":{},\"args\":[{}],\"samples\":{},\"header_hex\":\"{}\","
      "\"depth_header\":{},\"depth_bound\":false}},"
      "\"device\":{{\"global_82C0F008\":{},\"state\":{},\"dev\":{},\"cursor_before\":[{}],\"guard_cursor\":2147483648,"
      "\"cursor_after\":[{}],\"inline_scope_thread\":{},\"discard_thread\":0}},"
      "\"files\":[{}],\"engine\":{},\"retention\":{{\"all\":{},\"draws\":[{}]}},\"owners\":{},"
      "\"isolated\":{{\"file\":\"{}\",\"rgba_sha256\":\"{}\",\"clear_fence\":{},\"fences\":[{}],\"read_fence\":{}}},"
      "\"policy\":{},\"variation\":{}",
      accepted.occurrence, Joined(own_draws, false), accepted.preceded_by_signature_draw, StartRun().rejected_runs,
      StartCensusCount(), draws, vertices_equal, indices_equal, red_equal, shader_text, input.vs_record.physical,
      vs_code.size(), StartFnvText(StartFnv(vs_code)), input.ps_record.physical, ps_code.size(), StartFnvText(StartFnv(ps_code)),
      fmt::join(facts.fetch0, ","), page, atlas.size(), StartFnvText(StartFnv(atlas)), nonzero, known, known ? layout : 0,
      known ? version : 0, input.texture_text, texture_descriptor, Words(base, texture_descriptor, 13),
      input.index_descriptor, Words(base, input.index_descriptor, 8), Members(input.state_text),
      last != nullptr ? fmt::format("{}", fmt::join(last->viewport, ",")) : "",
      last != nullptr ? fmt::format("{}", fmt::join(last->scissor, ",")) : "", target_header,
      last != nullptr ? last->color_surface_key : 0, target_known ? target.generation : 0,
      target_known ? fmt::format("{}", fmt::join(target.args, ",")) : "0,0,0,0,0,0,0,0",
      target_known ? Resources().SampleCount(target_header) : 0, GuestRangeHex(target_header, 52), depth_header,
      facts.global_device, facts.device_state, device, fmt::join(input.cursor_before, ","),
      fmt::join(cursor_after, ","), BeginVerticesThread(), Joined(files, true), Value(input.engine_text),
      retention_all, retention, owners, isolated.rgba_file, isolated.rgba_sha256, isolated.clear_fence,
      fmt::join(isolated.draw_fences, ","), isolated.read_fence, StartPolicyJson(), StartVariationJson());
  // The journal receives the whole body and the provenance detail only the short summary. Its
  // "stop" member repeats the event name used here, so the two can be matched.
  host::RecordJournal("native-d3d-start-occurrence", body);
  host::SetProvenanceDetail(StartStopSummary(accepted, isolated, StartVariation()));
}

}  // namespace gpu

/*
 * Builds the JSON fragments that describe one draw for the journal and the frame trace.
 * RecordProbeDraw and TraceDraw hand their finished text on themselves, while the other public
 * describers return or extend a text for the caller to place. ReadStreamBytes and ReadIndex fetch
 * the vertex and index bytes, and small helpers join the values with commas. The probe counter is
 * the only mutable state kept here; shader constants, vertex layout and guest base come in through
 * DrawCapture, so TraceDraw and DescribeQuad need its layout pointer set.
 */
#include "gpu/d3d/translation_records.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "gpu/d3d/draw_refusal.h"
#include "gpu/d3d/inline_areas.h"
#include "gpu/d3d/render_state.h"
#include "gpu/d3d/streams.h"
#include "gpu/diagnostics/frame_trace.h"
#include "gpu/host/journal.h"
#include "gpu/resources/texture_binding.h"

namespace gpu {
namespace {

// An upper bound only: DescribeStream0Floats stops earlier when the stream carries fewer than 96
// bytes.
constexpr std::size_t kStream0Floats = 24;
// Counts positions in the index list, not distinct vertices, so a repeated index is described
// again.
constexpr std::uint32_t kTracedVertices = 3;

// Counts matching draws even after the record limit is reached, so it can exceed kProbeRecordsMax.
std::atomic<std::uint64_t> probe_draws{0};

// The comma depends on the list already having text, so "1" followed by "2" gives "1,2" with no
// trailing separator to strip.
void AppendItem(std::string& list, std::string_view item) {
  if (!list.empty()) list += ',';
  list += item;
}

// Copies instead of casting the pointer because the bytes need not be aligned for a float. It
// reads in host byte order, so the caller must supply four readable bytes that are already
// swapped.
float FloatAt(const std::uint8_t* bytes) {
  float value;
  std::memcpy(&value, bytes, 4);
  return value;
}

// x, y and z of the first four vertices' position, or null without one.
std::string ProbePositions(const std::uint8_t* base, const DrawRequest& request) {
  // The bare word null is still a valid JSON value, so RecordProbeDraw can insert the result after
  // "positions": without checking it.
  if (request.vertex_elements == nullptr) return "null";
  const auto& elements = *request.vertex_elements;
  const auto position = std::find_if(elements.begin(), elements.end(), [](const VertexElement& e) {
    return std::string_view(e.semantic_name) == "POSITION" && e.semantic_index == 0;
  });
  if (position == elements.end()) return "null";
  // An element naming a stream the request lacks gets stride 0, which avoids indexing past the
  // streams; all four vertices then use the same offset.
  const std::uint32_t stride = position->stream < request.streams.size() ? request.streams[position->stream].stride : 0;
  std::string out;
  for (std::int64_t v = 0; v < 4; ++v) {
    // Signed 64-bit arithmetic keeps a negative base vertex negative. With base_vertex -2, v = 0
    // and 1 give -2 and -1, which are not read and stay zero, and v = 2 reads vertex 0.
    const std::int64_t vertex = v + request.base_vertex;
    std::uint8_t xyz[12] = {};
    if (vertex >= 0)
      ReadStreamBytes(base, request, position->stream, std::uint64_t{stride} * static_cast<std::uint64_t>(vertex) +
                                                           position->offset, 12, xyz);
    // The list is flat: twelve numbers in the order x, y, z for each vertex, with no inner
    // brackets.
    for (int i = 0; i < 3; ++i) AppendItem(out, FloatJson(FloatAt(xyz + 4 * i)));
  }
  return "[" + out + "]";
}

// The 32-bit words an element of the format holds.
std::uint32_t ElementWords(std::uint32_t format) {
  // No result exceeds 4, which TraceDetail relies on for its four-word buffer; a case returning
  // more needs that buffer enlarged too. Formats not listed are shown by their first word only.
  switch (format) {
    case 3: return 4;
    case 7: return 3;
    case 17: return 2;
    default: return 1;
  }
}

// Index i of the draw, from the indices the request carries or from guest memory.
bool ReadIndex(const std::uint8_t* base, const DrawRequest& request, const TracedIndices& indices, std::uint32_t i,
               std::uint32_t& index) {
  // Format 1 selects four-byte indices and every other value two-byte ones.
  const std::uint32_t size = request.index_format == 1 ? 4 : 2;
  std::uint8_t bytes[4] = {};
  if (request.index_buffer_key == 0) {
    // The end of the index must lie inside the carried bytes: for i = 5 with two-byte indices, at
    // least 12 bytes are needed. Carried indices are copied as they are, while the guest memory
    // path passes on an endian mode.
    if (std::size_t{i + 1} * size > request.inline_indices.size()) return false;
    std::memcpy(bytes, request.inline_indices.data() + std::size_t{i} * size, size);
  } else if (!ReadPhysicalWords(base, indices.address + i * size, size, indices.endian, bytes)) {
    return false;
  }
  // Clearing first matters for two-byte indices, since the copy then fills only half of the word.
  index = 0;
  std::memcpy(&index, bytes, size);
  return true;
}

// The detail of a draw signature seen for the first time in the trace.
std::string TraceDetail(const DrawCapture& capture, const DrawRequest& request, const TracedIndices& indices) {
  const VertexLayout& layout = *capture.layout;
  // Both arms of the conditional below are const lvalues of one type, so the reference binds
  // without copying; the static gives the empty case an object that outlives the call.
  static const std::vector<VertexElement> kNoElements;
  const auto& elements = request.vertex_elements != nullptr ? *request.vertex_elements : kNoElements;
  std::string fetch;
  // Fetches and elements are paired by position, so the shorter list sets the limit and unpaired
  // entries are left out.
  for (std::size_t j = 0; j < std::min(layout.fetches.size(), elements.size()); ++j)
    AppendItem(fetch, fmt::format("[{},{},{}]", layout.fetches[j].descriptor, StreamSlotEndian(elements[j].stream),
                                  elements[j].format));
  std::string vertices;
  for (std::uint32_t i = 0; i < std::min(kTracedVertices, request.index_count); ++i) {
    std::uint32_t index = 0;
    // The first unreadable index ends the list; vertices already described are kept.
    if (!ReadIndex(capture.base, request, indices, i, index)) break;
    std::string words;
    for (const VertexElement& element : elements) {
      const std::uint32_t count = ElementWords(element.format);
      // Zeroed for each element, so a vertex number below zero shows as zeros rather than words
      // left from the element before.
      std::uint32_t values[4] = {};
      const std::int64_t vertex = std::int64_t{index} + request.base_vertex;
      const std::uint32_t stride = element.stream < request.streams.size() ? request.streams[element.stream].stride : 0;
      if (vertex >= 0)
        ReadStreamBytes(capture.base, request, element.stream,
                        std::uint64_t{stride} * static_cast<std::uint64_t>(vertex) + element.offset, 4 * count,
                        reinterpret_cast<std::uint8_t*>(values));
      std::string list;
      for (std::uint32_t k = 0; k < count; ++k) AppendItem(list, std::to_string(values[k]));
      AppendItem(words, fmt::format("[{}]", list));
    }
    AppendItem(vertices, fmt::format("{{\"index\":{},\"elements\":[{}]}}", index, words));
  }
  std::string records;
  for (const TextureBinding& texture : request.textures) {
    // Registers from 16 up are described as vertex shader textures, lower ones as pixel shader
    // textures.
    const bool vertex = texture.texture_register >= 16;
    AppendItem(records, fmt::format("{{{}}}", DescribeTextureBinding(capture.base, texture.texture_register, vertex)));
    // The frame's sampled textures, read back at its swap.
    if (texture.resolved == 0 && texture.cube == 0) FrameTraceNoteSampled(texture.key, texture.levels);
  }
  // The text starts with a comma because TraceDraw puts it straight after the closing bracket of
  // its textures list; an empty detail then leaves that event well formed.
  return fmt::format(R"(,"diag":{{"fetch":[{}],"elements":[{}],"streams":[{}],"vertices":[{}],"vs_c":[{}],"ps_c":[{}],)"
                     R"("texture_records":[{}]}})",
                     fetch, layout.elements_json, DescribeVertexStream(), vertices,
                     DescribeConstantTrace(capture.vertex_trace), DescribeConstantTrace(capture.pixel_trace), records);
}

}  // namespace

// Only the sampler name is escaped. The binding goes in verbatim, so it must already be JSON
// members without their outer braces.
void AppendTextureText(std::string& text, std::string_view sampler, std::string_view binding) {
  fmt::format_to(std::back_inserter(text), "{}{{\"name\":\"{}\",{}}}", text.empty() ? "" : ",", EscapeJsonText(sampler),
                 binding);
}

std::string DescribeStream0Floats(const DrawRequest& request) {
  std::string out;
  if (request.streams.empty()) return out;
  const auto& bytes = request.streams[0].inline_bytes;
  // Whole floats only: 50 carried bytes give 12 floats and the last two bytes are ignored. A
  // stream without carried bytes gives an empty text.
  for (std::size_t i = 0; i < std::min(kStream0Floats, bytes.size() / 4); ++i)
    AppendItem(out, FloatJson(FloatAt(bytes.data() + 4 * i)));
  return out;
}

void RecordProbeDraw(const DrawCapture& capture, const DrawRequest& request, std::uint32_t probe) {
  if (probe == 0) return;
  const bool bound = std::any_of(request.textures.begin(), request.textures.end(),
                                 [probe](const TextureBinding& texture) { return texture.key == probe; });
  // The order of the tests matters: a draw that does not bind the texture returns before the
  // counter moves. fetch_add yields the old value, so old values 0 to 39999 are recorded and later
  // matches are only counted.
  if (!bound || probe_draws.fetch_add(1) >= kProbeRecordsMax) return;
  std::string constants;
  // Sixteen floats take 64 bytes, so a shorter constant trace is not read at all and every entry
  // becomes 0.
  for (std::size_t i = 0; i < 16; ++i)
    AppendItem(constants, FloatJson(capture.vertex_trace.size() >= 64 ? FloatAt(capture.vertex_trace.data() + 4 * i) : 0.0f));
  host::RecordJournal("native-d3d-probe-draw",
                      fmt::format(R"("swap":{},"lr":{},"index_count":{},"base_vertex":{},"positions":{},"c0_c3":[{}])",
                                  capture.swap, capture.lr, capture.count, capture.base_vertex,
                                  ProbePositions(capture.base, request), constants));
}

std::uint64_t ProbeDrawCount() { return probe_draws.load(); }

void TraceDraw(const DrawCapture& capture, const DrawRequest& request, const TracedIndices& indices) {
  std::string textures;
  for (const TextureBinding& t : request.textures)
    AppendItem(textures,
               fmt::format(R"({{"reg":{},"key":{},"resolved":{},"cube":{},"format":{},"size":[{},{}],"levels":{}}})",
                           t.texture_register, t.key, t.resolved != 0, t.cube != 0, t.format, t.width, t.height,
                           t.levels));
  // The two shader names and the first texture's key form the signature, with 0 when no texture is
  // bound. Draws differing only in later textures, render state or geometry therefore share one.
  const std::string signature =
      fmt::format("{}|{}|{}", request.vertex_shader.name, request.pixel_shader.name,
                  request.textures.empty() ? 0 : request.textures.front().key);
  // The inline_build test comes first, so such a draw never reaches FrameTraceNoteDescription and
  // its signature is not noted. TraceDetail, which reads vertices and textures, runs only when
  // that call answers true.
  const std::string detail = !capture.inline_build && FrameTraceNoteDescription(signature)
                                 ? TraceDetail(capture, request, indices)
                                 : std::string();
  const auto& v = request.viewport;
  const auto& s = request.scissor;
  FrameTraceOperation(
      "draw",
      fmt::format(R"("entry":"{}","lr":{},"vs":"{}","ps":"{}","color_key":{},"depth_key":{},"depth_only":{},)"
                  R"("depth":[{},{},{}],"stencil":{},"color_mask":{},"blend_control":{},"alpha_to_coverage":{},)"
                  R"("cull":[{},{}],"viewport":[{},{},{},{},{},{}],"scissor":[{},{},{},{}],"topology":"{}",)"
                  R"("index_count":{},"base_vertex":{},"textures":[{}]{})",
                  EscapeJsonText(capture.entry), capture.lr, EscapeJsonText(request.vertex_shader.name),
                  EscapeJsonText(request.pixel_shader.name), request.color_surface_key, request.depth_surface_key,
                  request.depth_only != 0, request.depth_enable != 0, request.depth_write != 0, request.depth_function,
                  request.stencil_enable != 0, request.color_write_mask, request.blend_control,
                  request.alpha_to_coverage != 0, request.cull_front != 0, request.cull_back != 0, FloatJson(v[0]),
                  FloatJson(v[1]), FloatJson(v[2]), FloatJson(v[3]), FloatJson(v[4]), FloatJson(v[5]), s[0], s[1],
                  s[2], s[3], request.primitive_type == 1 ? "triangle-strip" : "triangle-list", request.index_count,
                  request.base_vertex, textures, detail));
}

// Wraps nothing in braces: capture_text must be a non-empty run of JSON members, because a comma
// follows it directly. The stream and render state texts come from calls without arguments, so
// they show what those hold at this moment rather than anything taken from the request.
std::string DescribeQuad(std::string_view capture_text, const DrawCapture& capture, const DrawRequest& request,
                         std::string_view textures_text) {
  return fmt::format(R"({},"elements":[{}],"streams":[{}],{},"ps_key":"{}","textures":[{}],"color_key":{},)"
                     R"("depth_key":{})",
                     capture_text, capture.layout->elements_json, DescribeVertexStream(), DescribeRenderState(),
                     EscapeJsonText(request.pixel_shader.name), textures_text, request.color_surface_key,
                     request.depth_surface_key);
}

}  // namespace gpu

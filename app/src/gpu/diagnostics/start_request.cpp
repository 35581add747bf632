/*
 * Reduces a draw request to one SHA-256 and, separately, to a readable JSON summary.
 * StartRequestDigest feeds the fields one after another into an Items object, which frames them
 * with lengths and hashes them as they come. The sequence of those calls therefore defines the
 * digest: reordering, widening or adding an item changes the result for every request.
 * StartRequestJson does not use Items; it hashes single buffers on their own, so a differing
 * digest can be traced to the buffer that changed.
 */
#include "gpu/diagnostics/start_request.h"

#include <fmt/format.h>

#include <cstring>

#include "digest/sha256.h"
#include "gpu/host/json_text.h"

namespace gpu {
namespace {

// Every item goes in with its length first; numbers little-endian.
class Items {
 public:
  // The length in front keeps neighbouring items apart: "ab" then "c" would otherwise hash the
  // same as "a" then "bc".
  void Bytes(const void* data, std::size_t size) {
    Length(size);
    digest_.Update(data, size);
  }
  template <typename Container>
  void Range(const Container& bytes) {
    Bytes(bytes.data(), bytes.size());
  }
  void Text(const std::string& text) { Bytes(text.data(), text.size()); }
  // Framed as an item of eight bytes, so a count gives the same bytes as Long with that value.
  // Written before a list, it keeps the list's end distinct from the items that follow.
  void Count(std::size_t count) {
    Length(8);
    Length(count);
  }
  void Word(std::uint32_t word) { Words(&word, 1); }
  void Words(const std::uint32_t* words, std::size_t count) {
    // The length is in bytes, not words: four words are announced as 16.
    Length(4 * count);
    for (std::size_t i = 0; i < count; ++i) Little(words[i], 4);
  }
  void Long(std::uint64_t value) {
    Length(8);
    Little(value, 8);
  }
  std::string Finish() { return digest_.HexDigest(); }

 private:
  void Length(std::uint64_t value) { Little(value, 8); }
  void Little(std::uint64_t value, int bytes) {
    std::uint8_t out[8];
    // Shifting instead of copying memory makes the digest independent of the host's byte order:
    // 0x01020304 in four bytes goes in as 04 03 02 01. The buffer holds eight bytes, so `bytes`
    // must not exceed 8.
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    digest_.Update(out, static_cast<std::size_t>(bytes));
  }
  Sha256 digest_;
};

// Floats are hashed by bit pattern, so 0.0 and -0.0 give different digests although they compare
// equal.
std::uint32_t Bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

std::string ModuleDigest(const PipelineShader& shader) {
  // A shader without a module yields an empty string, which stays distinct from the 64 digits an
  // empty module would give.
  return shader.module != nullptr ? Sha256Hex(shader.module->data(), shader.module->size()) : std::string();
}

template <typename Container>
std::string DigestOf(const Container& bytes) {
  return Sha256Hex(bytes.data(), bytes.size());
}

}  // namespace

std::string StartRequestDigest(const DrawRequest& r) {
  Items items;
  items.Text(r.vertex_shader.name);
  items.Text(r.pixel_shader.name);
  for (const PipelineShader* shader : {&r.vertex_shader, &r.pixel_shader}) {
    if (shader->module != nullptr) {
      items.Range(*shader->module);
    } else {
      // A missing module still puts in a zero length, so the items after it keep their places; it
      // hashes the same as an empty module.
      items.Bytes(nullptr, 0);
    }
  }
  // A null element list and an empty one both go in as count 0.
  const std::size_t elements = r.vertex_elements != nullptr ? r.vertex_elements->size() : 0;
  items.Count(elements);
  for (std::size_t i = 0; i < elements; ++i) {
    const VertexElement& e = (*r.vertex_elements)[i];
    // The name is hashed by its characters, not its pointer, so equal layouts in different memory
    // agree. It must be a null-terminated string.
    items.Bytes(e.semantic_name, std::strlen(e.semantic_name));
    const std::uint32_t words[4] = {e.semantic_index, e.format, e.stream, e.offset};
    items.Words(words, 4);
  }
  items.Count(r.streams.size());
  for (const DrawStream& stream : r.streams) {
    items.Word(stream.stride);
    items.Range(stream.inline_bytes);
  }
  items.Range(r.inline_indices);
  // The array size and the count passed to Words must grow together with this list. A size larger
  // than the list would compile and hash silent zeros. The cast keeps the bits of the base vertex,
  // so -1 would go in as 0xFFFFFFFF.
  const std::uint32_t state[20] = {r.index_format,       r.index_count,        r.primitive_type,
                                   static_cast<std::uint32_t>(r.base_vertex), r.depth_surface_key,
                                   r.blend_control,      r.color_write_mask,   r.alpha_to_coverage,
                                   r.depth_enable,       r.depth_write,        r.depth_function,
                                   r.stencil_enable,     r.front_stencil,      r.back_stencil,
                                   r.stencil_reference,  r.stencil_read_mask,  r.stencil_write_mask,
                                   r.cull_front,         r.cull_back,          r.front_counter_clockwise};
  items.Words(state, 20);
  items.Range(r.vertex_constants);
  items.Range(r.pixel_constants);
  items.Range(r.binding_block);
  std::uint32_t floats[6];
  for (std::size_t i = 0; i < 4; ++i) floats[i] = Bits(r.blend_factor[i]);
  // The array is shared with the viewport below; the count of 4 keeps its two unset entries out of
  // the hash.
  items.Words(floats, 4);
  for (std::size_t i = 0; i < 6; ++i) floats[i] = Bits(r.viewport[i]);
  items.Words(floats, 6);
  std::uint32_t scissor[4];
  for (std::size_t i = 0; i < 4; ++i) scissor[i] = static_cast<std::uint32_t>(r.scissor[i]);
  items.Words(scissor, 4);
  items.Count(r.textures.size());
  for (const DrawTexture& t : r.textures) {
    const std::uint32_t head[15] = {t.texture_register, t.key,           t.resolved,   t.format,
                                    t.width,            t.height,        t.levels,     t.min_filter,
                                    t.mag_filter,       t.mip_filter,    t.anisotropic, t.address[0],
                                    t.address[1],       t.address[2],    t.max_anisotropy};
    items.Words(head, 15);
    items.Word(Bits(t.mip_lod_bias));
    items.Long(t.layout_fingerprint);
    // With the version among the items, the same texels under another version give another digest.
    items.Long(t.version);
    // Packs the four components into one word, the first in the lowest byte: 0, 1, 2, 3 becomes
    // 0x03020100. The cast on the last one avoids shifting into the sign bit of an int.
    const std::uint32_t swizzle = static_cast<std::uint32_t>(t.swizzle[0]) | t.swizzle[1] << 8 |
                                  t.swizzle[2] << 16 | static_cast<std::uint32_t>(t.swizzle[3]) << 24;
    const std::uint32_t further[3] = {Bits(t.min_lod), Bits(t.max_lod), swizzle};
    items.Words(further, 3);
    items.Count(t.subresources.size());
    // Each level carries its own length, so moving bytes from one level to the next changes the
    // digest.
    for (const auto& level : t.subresources) items.Range(level);
  }
  return items.Finish();
}

std::string StartRequestJson(const DrawRequest& r, std::uint64_t fence) {
  std::string streams;
  // The separator depends on the text gathered so far: nothing before the first entry, a comma
  // before later ones.
  for (const DrawStream& stream : r.streams)
    streams += fmt::format("{}{{\"stride\":{},\"bytes\":{},\"sha256\":\"{}\"}}", streams.empty() ? "" : ",",
                           stream.stride, stream.inline_bytes.size(), DigestOf(stream.inline_bytes));
  std::string textures;
  for (const DrawTexture& t : r.textures) {
    std::size_t bytes = 0;
    // Texel data is only added up here, not hashed, so changed texels of the same size show in
    // this summary only through the version or layout.
    for (const auto& level : t.subresources) bytes += level.size();
    textures += fmt::format(
        "{}{{\"reg\":{},\"key\":{},\"format\":{},\"size\":[{},{}],\"levels\":{},\"layout\":{},\"version\":{},"
        "\"levels_sent\":{},\"bytes_sent\":{}}}",
        textures.empty() ? "" : ",", t.texture_register, t.key, t.format, t.width, t.height, t.levels,
        t.layout_fingerprint, t.version, t.subresources.size(), bytes);
  }
  // The two name placeholders have no quotes around them because JsonString supplies the quoted
  // text, while the digests are plain hex and are quoted here. The last member is a fixed
  // sentence, not something derived from the request.
  return fmt::format(
      "{{\"fence\":{},\"vs_key\":{},\"ps_key\":{},\"vs_dxil_sha256\":\"{}\",\"ps_dxil_sha256\":\"{}\","
      "\"streams\":[{}],\"indices\":{{\"bytes\":{},\"sha256\":\"{}\"}},\"vs_constants_sha256\":\"{}\","
      "\"ps_constants_sha256\":\"{}\",\"shared_constants_sha256\":\"{}\",\"textures\":[{}],"
      "\"owned_until_fence\":\"engine submission keeps the upload of these copies until the fence\"}}",
      fence, host::JsonString(r.vertex_shader.name), host::JsonString(r.pixel_shader.name),
      ModuleDigest(r.vertex_shader), ModuleDigest(r.pixel_shader), streams, r.inline_indices.size(),
      DigestOf(r.inline_indices), DigestOf(r.vertex_constants), DigestOf(r.pixel_constants),
      DigestOf(r.binding_block), textures);
}

}  // namespace gpu

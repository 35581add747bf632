#include "gpu/d3d/streams.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace gpu {
namespace {

constexpr std::uint64_t kPhysicalSpace = 0x20000000;
constexpr std::uint64_t kPhysicalView = 0x100000000ull;

struct StreamRead {
  std::uint32_t fetch = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t endian = 0;
  std::uint32_t stride = 0;
  std::uint64_t read = 0;
  std::int32_t hosted = -1;
};

// The stream reads of the draw being translated on this thread.
thread_local std::vector<StreamRead> stream_reads;
thread_local std::vector<std::uint32_t> stream_endians;
thread_local std::vector<std::uint32_t> stream_addresses;

void AppendIndex(std::vector<std::uint8_t>& bytes, std::uint32_t value, bool index32) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
  bytes.insert(bytes.end(), raw, raw + (index32 ? 4 : 2));
}

DrawRefusal Refuse(std::string_view reason, std::string detail) {
  return DrawRefusal{std::string(reason), std::move(detail)};
}

std::optional<DrawRefusal> TranslateIndices(const StreamDraw& draw, DrawRequest& request, StreamResult& result,
                                            BufferBinder bind) {
  request.index_count = draw.count;
  if (draw.indexed) {
    if (draw.index_header == 0) return Refuse("index-buffer-unbound", draw.capture_text());
    const bool index32 = (draw.index_common >> 31) != 0;
    const std::uint32_t endian = (draw.index_common >> 29) & 3;
    const std::uint32_t shift = index32 ? 2 : 1;
    const std::uint32_t first = PhysicalAddress(draw.index_address) + (draw.start_index << shift);
    result.index_address = first;
    result.index_endian = endian;
    request.index_format = index32 ? 1 : 0;
    if ((!index32 && endian != 1) || (index32 && endian != 2))
      return Refuse("index-buffer-uncovered", fmt::format("\"common\":{},\"physical\":{}", draw.index_common, first));
    const std::uint32_t bytes = draw.count << shift;
    BufferBinding binding;
    std::string reason;
    if (!bind(draw.base, BufferKey{first, bytes, static_cast<std::uint8_t>(endian), 1, static_cast<std::uint8_t>(index32)},
              bytes, draw.swap, binding, reason)) {
      return Refuse("index-buffer-uncovered", fmt::format("\"common\":{},\"physical\":{},\"why\":\"{}\"",
                                                          draw.index_common, first, EscapeJsonText(reason)));
    }
    result.max_index = binding.max_index;
    if (binding.hosted) {
      request.index_buffer_key = binding.host_key;
      request.index_offset = binding.offset;
    } else {
      request.inline_indices = std::move(binding.bytes);
    }
    return std::nullopt;
  }
  request.inline_indices.clear();
  if (draw.inline_build) {
    request.index_format = 0;
    static constexpr std::uint16_t kQuad[6] = {0, 1, 2, 0, 2, 3};
    for (std::uint16_t index : kQuad) AppendIndex(request.inline_indices, index, false);
    result.max_index = *std::max_element(kQuad, kQuad + std::min<std::uint32_t>(draw.count, 6));
    return std::nullopt;
  }
  const bool index32 = std::uint64_t{draw.count} + draw.start_vertex >= 0x10000;
  request.index_format = index32 ? 1 : 0;
  request.inline_indices.reserve(std::size_t{draw.count} * (index32 ? 4 : 2));
  for (std::uint32_t i = 0; i < draw.count; ++i) AppendIndex(request.inline_indices, draw.start_vertex + i, index32);
  result.max_index = draw.count == 0 ? 0 : draw.start_vertex + draw.count - 1;
  return std::nullopt;
}

}  // namespace

std::optional<DrawRefusal> TranslateStreams(const StreamDraw& draw, DrawRequest& request, StreamResult& result,
                                            BufferBinder bind) {
  stream_reads.clear();
  stream_endians.clear();
  stream_addresses.clear();
  if (auto refusal = TranslateIndices(draw, request, result, bind)) return refusal;

  const VertexLayout& layout = *draw.layout;
  const std::uint32_t index_size = request.index_format == 1 ? 4 : 2;
  request.streams.clear();
  request.streams.resize(layout.fetch_constants.size());
  bool reads_inline = false;
  for (std::size_t slot = 0; slot < layout.fetch_constants.size(); ++slot) {
    const std::uint32_t fetch = layout.fetch_constants[slot];
    const std::uint32_t stride = slot < layout.strides.size() ? layout.strides[slot] : 0;
    const bool inline_stream = draw.inline_build && fetch == kInlineFetchConstant;
    std::uint32_t word0 = fetch < kFetchConstants ? draw.fetch_words[2 * fetch] : 0;
    std::uint32_t word1 = fetch < kFetchConstants ? draw.fetch_words[2 * fetch + 1] : 0;
    if (inline_stream) {
      word0 = PhysicalAddress(draw.inline_vertices) | 3;
      word1 = 0x52;  // 80 bytes, 8-in-32
    }
    const std::uint32_t address = word0 & ~3u;
    const std::uint32_t size = word1 & 0x3FFFFFC;
    const std::uint32_t endian = word1 & 3;
    if (slot == 0) {
      result.stream0_address = address;
      result.stream0_size = size;
      result.stream0_endian = endian;
    }
    const std::int64_t last = std::int64_t{result.max_index} + draw.base_vertex;
    const std::uint64_t read = last < 0 ? 0 : std::uint64_t{stride} * static_cast<std::uint64_t>(last + 1);
    stream_reads.push_back({fetch, address, size, endian, stride, read, -1});
    stream_endians.push_back(endian);
    stream_addresses.push_back(address);
    if ((word0 & 3) != 3 || last < 0 || read > size || read > kLargestStreamRead) {
      return Refuse("vertex-stream-uncovered",
                    fmt::format("\"streams\":[{}],{},\"elements\":[{}],\"start_index\":{},\"max_index\":{},"
                                "\"indices\":[{}]",
                                DescribeVertexStream(), draw.capture_text(), layout.elements_json, draw.start_index,
                                result.max_index, DescribeIndices(draw.count, index_size, request)));
    }
    DrawStream& stream = request.streams[slot];
    stream.stride = stride;
    if (inline_stream) {
      // The inline take fills the four vertices later.
      stream.inline_bytes.assign(read, 0);
      result.inline_stream = static_cast<std::int32_t>(slot);
      stream_reads.back().hosted = 0;
      reads_inline = true;
      continue;
    }
    BufferBinding binding;
    std::string reason;
    if (!bind(draw.base, BufferKey{address, size, static_cast<std::uint8_t>(endian), 0, 0},
              static_cast<std::uint32_t>(read), draw.swap, binding, reason)) {
      return Refuse("vertex-stream-unreadable",
                    fmt::format("\"streams\":[{}],\"why\":\"{}\"", DescribeVertexStream(), EscapeJsonText(reason)));
    }
    stream_reads.back().hosted = binding.hosted ? 1 : 0;
    if (binding.hosted) {
      stream.buffer_key = binding.host_key;
      stream.offset = binding.offset;
      stream.length = binding.size;
    } else {
      stream.inline_bytes = std::move(binding.bytes);
    }
  }
  if (draw.inline_build && !reads_inline)
    return Refuse("inline-fetch-unused", fmt::format("\"streams\":[{}]", DescribeVertexStream()));

  std::uint32_t swap_mask = 0;
  for (std::size_t j = 0; j < layout.fetches.size(); ++j) {
    const VertexFetchDescriptor& fetch = layout.fetches[j];
    const std::uint32_t endian = fetch.input_slot < stream_endians.size() ? stream_endians[fetch.input_slot] : 0;
    if (fetch.swapped && endian != 1 && endian != 2)
      return Refuse("vertex-pair-endian-uncovered", fmt::format("\"streams\":[{}]", DescribeVertexStream()));
    if (j < 16)
      request.SetBlockWord(kBlockElementDescriptors + j,
                           fetch.swapped && endian == 2 ? fetch.swapped_descriptor : fetch.descriptor);
    if (endian == 2 && fetch.texcoord_index >= 0 && fetch.texcoord_index < 32) swap_mask |= 1u << fetch.texcoord_index;
  }
  request.SetBlockWord(kBlockSwapMask, swap_mask);
  return std::nullopt;
}

std::string DescribeVertexStream() {
  std::string out;
  for (const StreamRead& r : stream_reads) {
    if (!out.empty()) out += ',';
    fmt::format_to(std::back_inserter(out), "{{\"fetch\":{},\"address\":{},\"bytes\":{},\"endian\":{},\"stride\":{},"
                   "\"read\":{}{}}}",
                   r.fetch, r.address, r.size, r.endian, r.stride, r.read,
                   r.hosted > 0 ? ",\"hosted\":true" : r.hosted == 0 ? ",\"hosted\":false" : "");
  }
  return out;
}

std::string DescribeIndices(std::uint32_t count, std::uint32_t index_size, const DrawRequest& request) {
  std::string out;
  const std::size_t shown = std::min<std::size_t>({count, 12, request.inline_indices.size() / index_size});
  for (std::size_t i = 0; i < shown; ++i) {
    std::uint32_t value = 0;
    std::memcpy(&value, request.inline_indices.data() + i * index_size, index_size);
    if (i != 0) out += ',';
    out += std::to_string(value);
  }
  return out;
}

bool ReadPhysicalWords(const std::uint8_t* base, std::uint32_t address, std::uint64_t length, std::uint32_t endian,
                       std::uint8_t* out) {
  if (length >= 4) std::memset(out, 0, 4);
  if (address >= kPhysicalSpace || length > kPhysicalSpace - address || endian > 3) return false;
  std::vector<std::uint8_t> scratch(length);
  std::memcpy(scratch.data(), base + kPhysicalView + address, length);
  for (std::size_t at = 0; endian != 0 && at + (endian == 1 ? 2 : 4) <= scratch.size(); at += endian == 1 ? 2 : 4) {
    std::uint8_t* unit = scratch.data() + at;
    if (endian == 1) {
      std::swap(unit[0], unit[1]);
    } else if (endian == 2) {
      std::swap(unit[0], unit[3]);
      std::swap(unit[1], unit[2]);
    } else {
      std::swap(unit[0], unit[2]);
      std::swap(unit[1], unit[3]);
    }
  }
  std::memcpy(out, scratch.data(), length);
  return true;
}

bool ReadStreamBytes(const std::uint8_t* base, const DrawRequest& request, std::size_t slot, std::uint64_t byte,
                     std::uint32_t length, std::uint8_t* out) {
  if (slot >= request.streams.size()) return false;
  const DrawStream& stream = request.streams[slot];
  if (byte + length <= stream.inline_bytes.size()) {
    std::memcpy(out, stream.inline_bytes.data() + byte, length);
    return true;
  }
  if (stream.buffer_key == 0 || slot >= stream_addresses.size()) return false;
  const std::uint64_t address = std::uint64_t{stream_addresses[slot]} + byte;
  if (address + length > kPhysicalSpace) return false;
  return ReadPhysicalWords(base, static_cast<std::uint32_t>(address), length, stream_endians[slot], out);
}

std::uint32_t StreamSlotEndian(std::size_t slot) { return slot < stream_endians.size() ? stream_endians[slot] : 0; }

}  // namespace gpu

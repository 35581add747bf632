#pragma once
// Index and vertex stream translation: the captured draw's index source and
// the vertex fetch constants of the layout's stream slots become the index and
// stream fields of the draw request. The guest buffer registry hosts or copies
// the data. Every draw is indexed on the host: non-indexed draws get generated
// indices, an inline quad a fixed list of two triangles.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/d3d/draw_refusal.h"
#include "gpu/host/draw_request.h"
#include "gpu/resources/guest_buffers.h"
#include "gpu/shaders/vertex_layout.h"

namespace gpu {

inline constexpr std::uint32_t kFetchConstants = 96;
inline constexpr std::uint32_t kInlineFetchConstant = 95;
inline constexpr std::uint64_t kLargestStreamRead = 0x400000;

using BufferBinder = bool (*)(std::uint8_t* base, const BufferKey& key, std::uint32_t needed, std::uint64_t swap,
                              BufferBinding& binding, std::string& reason);

struct StreamDraw {
  std::uint8_t* base = nullptr;
  bool indexed = false;
  bool inline_build = false;
  std::uint32_t count = 0;
  std::uint32_t start_index = 0;
  std::uint32_t start_vertex = 0;
  std::int32_t base_vertex = 0;
  std::uint32_t index_header = 0;
  std::uint32_t index_common = 0;   // the header's word at byte 0
  std::uint32_t index_address = 0;  // the header's word at byte 24
  std::uint32_t inline_vertices = 0;
  std::uint64_t swap = 0;
  const std::uint32_t* fetch_words = nullptr;  // 192 words: constant f at 2f
  const VertexLayout* layout = nullptr;
  // The capture's shader text, asked for only by a refusal.
  std::function<std::string()> capture_text;
};

struct StreamResult {
  std::uint32_t max_index = 0;
  std::uint32_t index_address = 0;
  std::uint32_t index_endian = 0;
  std::uint32_t stream0_address = 0;
  std::uint32_t stream0_size = 0;
  std::uint32_t stream0_endian = 0;
  std::int32_t inline_stream = -1;
};

std::optional<DrawRefusal> TranslateStreams(const StreamDraw& draw, DrawRequest& request, StreamResult& result,
                                            BufferBinder bind = BindGuestBuffer);

// Every vertex stream the current translation read on this thread.
std::string DescribeVertexStream();
// The first indices (at most 12) the request carries.
std::string DescribeIndices(std::uint32_t count, std::uint32_t index_size, const DrawRequest& request);

// A copy of guest physical memory, swapped by an endian code; false when the
// range leaves the physical space or the code is unknown.
bool ReadPhysicalWords(const std::uint8_t* base, std::uint32_t address, std::uint64_t length, std::uint32_t endian,
                       std::uint8_t* out);

// Bytes of stream slot `slot` of the draw this thread translated last, in
// host order: from the bytes the request carries when they hold the range,
// else from guest memory for a hosted slot, swapped by the slot's endian code.
bool ReadStreamBytes(const std::uint8_t* base, const DrawRequest& request, std::size_t slot, std::uint64_t byte,
                     std::uint32_t length, std::uint8_t* out);
// The endian code of stream slot `slot` of that draw (0 for a slot it did not read).
std::uint32_t StreamSlotEndian(std::size_t slot);

}  // namespace gpu

#pragma once
// The start probe's driver, called by the draw entry for every draw it
// translated inline while diagnostics are on. Every draw of the start shader
// pair gets a census entry and is checked against the signature of the start
// draws; signature draws gather into runs, and the run accepted at the stop
// occurrence is re-rendered alone, reported and ends the process (86, or 88
// when the isolated re-run is not proved).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/diagnostics/start_capture.h"
#include "gpu/diagnostics/start_run.h"
#include "gpu/diagnostics/start_scene.h"
#include "gpu/host/draw_request.h"
#include "gpu/resources/resource_registry.h"
#include "vantor/ppc_context.h"

namespace gpu {

// The run "a1" the probe compares with: the stand-in start screen's vertex
// and index bytes (FNV-1a 64) and its red colour words.
inline constexpr std::uint64_t kStartReferenceVerticesFnv = 0xbd907c803322ec21ull;
inline constexpr std::uint64_t kStartReferenceIndicesFnv = 0x2c8f22c2308702f2ull;
inline constexpr std::array<std::uint32_t, 4> kStartReferenceRed = {0x3F400000, 0x00000000, 0x80000000, 0x3F800000};

// One shader of the draw: the guest shader object and its microcode's
// physical address and length.
struct StartShaderRecord {
  std::uint32_t object = 0;
  std::uint32_t physical = 0;
  std::uint32_t length = 0;
};

// What the draw entry hands over for one draw, valid during the call.
struct StartProbeInput {
  std::uint8_t indexed = 0;
  std::uint32_t lr = 0;
  std::uint32_t guest_thread = 0;
  std::uint32_t primitive = 0;
  std::int32_t base_vertex = 0;
  std::uint32_t start_index = 0;
  std::uint32_t index_count = 0;
  std::uint32_t max_index = 0;
  const DrawRequest* request = nullptr;
  const std::vector<std::uint32_t>* fetch_slots = nullptr;
  std::uint32_t vertex_address = 0;  // physical
  std::uint32_t vertex_extent = 0;
  std::uint32_t vertex_endian = 0;
  std::uint32_t index_descriptor = 0;
  std::uint32_t index_physical = 0;
  std::uint32_t index_endian = 0;
  StartShaderRecord vs_record;
  StartShaderRecord ps_record;
  std::string_view vs_name;
  std::string_view ps_name;
  std::string_view shader_text;   // JSON members
  std::string_view texture_text;  // JSON list items
  std::string_view state_text;    // JSON members
  std::string_view engine_text;   // one JSON value
  std::array<std::uint32_t, 6> state_words{};
  std::array<std::uint32_t, 12> dirty_before{};
  std::array<std::uint32_t, 3> cursor_before{};
  std::uint64_t own_draw = 0;
  std::uint64_t fence = 0;
  const StartScene* scene = nullptr;      // null: an empty record
  const StartCapture* capture = nullptr;  // null: an empty record
  void (*invalidate_constants)() = nullptr;
};

// The producer checkpoint of the drawing thread as the driver found it.
struct StartProducer {
  std::uint64_t call = 0;
  std::uint64_t arrival = 0;
  std::uint64_t thread_call = 0;
  std::uint32_t r3 = 0, r4 = 0, r5 = 0, r1 = 0;
  bool taken = false;  // already taken before this draw
};

// What the census read around one start-pair draw.
struct StartCensusFacts {
  StartProducer producer;
  std::array<std::uint32_t, 6> fetch0{};
  std::uint32_t target_header = 0;
  bool target_found = false;
  ResourceEntry target;
  std::uint32_t global_device = 0;  // the word at 0x82C0F008
  std::uint32_t device_state = 0;   // its word at + 0x10
  std::uint32_t device = 0;
};

// The guest bytes the probe keeps of each draw.
inline constexpr std::uint32_t kStartVertexBytes = 1024;
inline constexpr std::uint32_t kStartIndexBytes = 192;

// Vertex-shader constant word `index` of a request (host order; 0 past the end).
std::uint32_t RequestVertexWord(const DrawRequest& request, std::size_t index);
// FNV-1a 64 of the bytes; 0 for none.
std::uint64_t StartFnv(const std::vector<std::uint8_t>& bytes);
// A 64-bit digest as 16 lower-case hex digits in double quotes.
std::string StartFnvText(std::uint64_t value);
// The big-endian guest word at `address`, through the calling thread's
// checked memory; 0 for address 0 or an unreadable word.
std::uint32_t StartGuestWord(std::uint8_t* base, std::uint32_t address);

// The names of the signature items that fail, in the table's order.
std::vector<std::string> StartSignatureFailures(const StartProbeInput& input, const StartDraw& record,
                                                const StartCensusFacts& facts);

// The driver. At the stop occurrence it does not return.
void RunStartProbe(PPCContext& ctx, std::uint8_t* base, std::uint32_t device, const StartProbeInput& input);

// Start-pair draws that reached the census.
std::uint64_t StartCensusCount();

}  // namespace gpu

#pragma once
// The developer texts of a translated draw: the texts the draw entry's records
// carry, the probe record of the draws that bind one chosen texture, and the
// frame trace's "draw" event with its detail once per draw signature. They are
// built only with the diagnostics on or a frame trace running, and never
// change the request.

#include <cstdint>
#include <string>
#include <string_view>

#include "gpu/d3d/draw_capture.h"
#include "gpu/host/draw_request.h"

namespace gpu {

// Draws that get a probe record, at most.
inline constexpr std::uint64_t kProbeRecordsMax = 40000;

// Appends one bound texture to a textures text: {"name":"<sampler>",<binding>}.
void AppendTextureText(std::string& text, std::string_view sampler, std::string_view binding);

// The first 24 floats of stream 0's carried bytes, comma-separated.
std::string DescribeStream0Floats(const DrawRequest& request);

// "native-d3d-probe-draw" when a texture of the request has the probe base
// (0: no probe); counts every matching draw.
void RecordProbeDraw(const DrawCapture& capture, const DrawRequest& request, std::uint32_t probe);
std::uint64_t ProbeDrawCount();

// Where the draw's indices lie in guest memory when the request does not carry them.
struct TracedIndices {
  std::uint32_t address = 0;
  std::uint32_t endian = 0;
};

// The frame trace's "draw" event of a translated draw.
void TraceDraw(const DrawCapture& capture, const DrawRequest& request, const TracedIndices& indices);

// The text an inline build hands to its take.
std::string DescribeQuad(std::string_view capture_text, const DrawCapture& capture, const DrawRequest& request,
                         std::string_view textures_text);

}  // namespace gpu

#pragma once
// What a guest shader's microcode says about its texture fetches: the first
// filter the microcode sets itself instead of taking it from the fetch
// constant, and the (fetch constant, dimension) pairs its fetches use. Also
// the JSON description of a guest shader object and the two guest-memory hex
// dumps of the diagnostic texts, and the frame folder's dumps of shaders the
// package does not know.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gpu {

struct ShaderMicrocode;

// A texture fetch met by the control-flow walk: its three words.
struct TextureFetchWords {
  std::uint32_t w0 = 0, w1 = 0, w2 = 0;
};

// The texture fetches of the exec instructions, in walking order.
std::vector<TextureFetchWords> WalkTextureFetches(const std::vector<std::uint32_t>& words);

std::optional<std::string> FirstFilterOverride(const std::vector<std::uint32_t>& words);
std::vector<std::pair<std::uint32_t, std::uint32_t>> ListTextureFetches(const std::vector<std::uint32_t>& words);

// Guest physical memory as hex; empty above 65536 bytes or outside 512 MiB.
std::string GuestBytesHex(std::uint8_t* base, std::uint32_t physical, std::uint32_t size);
// Guest virtual memory as hex, through the calling thread's memory (or the
// renderer's); empty when unreadable.
std::string GuestRangeHex(std::uint32_t address, std::uint32_t size);
// A guest shader object as JSON; "null" for object 0.
std::string DescribeShaderObject(std::uint8_t* base, std::uint32_t object, std::uint8_t vertex);
// Writes the shader's container, then its microcode, as
// "shader-<vs|ps>-<container hash>.bin" in VANTOR_NATIVE_FRAME_DIR, once per
// file name. Answers a JSON value: null without a folder, else "written",
// "exists" or "write-failed".
std::string DumpShaderMicrocode(std::uint8_t* base, const ShaderMicrocode& microcode, bool vertex);

}  // namespace gpu

#pragma once
// Recognition of the start screen's draws: the signature a draw must meet to
// be one of the start sequence's draws ("four equal reds then white"), the
// sightings of the start shader pair, and the reader of a bound shader object.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/diagnostics/guest_reads.h"

namespace gpu {

// The call site of the start draws (the draw routine's return address).
inline constexpr std::uint32_t kStartDrawSite = 0x82108330;
inline constexpr std::string_view kStartVertexShader = "vs-00055311";
inline constexpr std::string_view kStartPixelShader = "ps-002C60A9";

// Whether a draw is one of the start sequence's draws; always false with
// developer diagnostics off.
bool MatchStartDraw(std::uint8_t* base, std::uint32_t device, std::uint8_t indexed, std::uint32_t lr,
                    std::uint32_t primitive, std::uint32_t count);
// The signature alone, on device words read through `read`; an unreadable
// device does not match.
bool MatchesStartSignature(GuestReader read, std::uint8_t* base, std::uint32_t device, std::uint8_t indexed,
                           std::uint32_t lr, std::uint32_t primitive, std::uint32_t count);
// c40 (r, g, b, a as bit patterns) is a red: 0 < r <= 1, g and b zero of either
// sign, a exactly 1.0.
bool IsStartRed(const std::uint32_t* c40);
bool IsStartWhite(const std::uint32_t* c40);

// Counts a sighting of the start shader pair; the first records the swap number.
void NoteStartShaders(std::string_view vertex, std::string_view pixel);
std::uint64_t StartPairSightings();
std::uint64_t StartPairFirstSwap();

// One bound shader object as read from guest memory (host-order words).
struct StartShaderRead {
  bool read = false;
  std::uint32_t binding = 0;
  std::uint32_t relative_metadata = 0;
  std::uint32_t code_base = 0;
  std::uint32_t metadata_address = 0;
  std::uint32_t physical = 0;
  std::array<std::uint32_t, 8> container_header_words{};
  std::array<std::uint32_t, 8> metadata_words{};
  std::vector<std::uint8_t> bytes;
};

// Reads the shader object at `binding` (a vertex-shader object when `vertex`)
// and its microcode from guest physical memory; answers record.read.
bool ReadStartShader(std::uint8_t* base, std::uint32_t binding, bool vertex, StartShaderRead& record,
                     GuestReader read = ReadCheckedGuest);

// The guest physical address of a guest address (0x1000 more from 0xE0000000 on).
std::uint32_t GuestPhysicalAddress(std::uint32_t address);

}  // namespace gpu

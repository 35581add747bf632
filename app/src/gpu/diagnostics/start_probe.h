#pragma once
// What draw translation asks of the start probe and the start policy. The
// probe and the policy loader are developer tools; until they are built a
// start variation is recognised only when none is asked for, no draw matches
// the start sequence and no policy is loaded.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gpu {

// VANTOR_NATIVE_START_VARIATION, read once: 0 unset or empty, -1 any other
// value (no variation is known).
int StartVariation();
int StartVariationFor(const char* value);

// Whether a draw is the start sequence's draw; no draw is.
bool MatchStartDraw(std::uint8_t* base, std::uint32_t device, bool indexed, std::uint32_t lr, std::uint32_t primitive,
                    std::uint32_t count);

// The start policy draw translation reads.
struct StartPolicy {
  bool loaded = false;
  bool usable = false;
  std::string name;
  std::string file_sha256;
  std::string vertex_entry;
  std::string pixel_entry;
  std::string vertex_sha256;
  std::string pixel_sha256;
  std::string vertex_module_sha256;
  std::string pixel_module_sha256;
  std::shared_ptr<const std::vector<std::uint8_t>> vertex_module;
  std::shared_ptr<const std::vector<std::uint8_t>> pixel_module;
};
// Loads the policy once; nothing is loaded.
const StartPolicy& LoadStartPolicy();
// The loaded policy as a JSON object, or null.
std::string StartPolicyJson();

// A copy of guest physical memory; empty when the range leaves the 512 MiB window.
std::vector<std::uint8_t> CopyGuestRange(const std::uint8_t* base, std::uint32_t physical, std::uint32_t size);
// Each word as four big-endian bytes.
std::vector<std::uint8_t> WordsToBytes(const std::uint32_t* words, std::size_t count);

}  // namespace gpu

#pragma once
// What draw translation asks of the start probe and the start policy. The
// probe and the policy loader are developer tools; until they are built a
// start variation is recognised only when none is asked for and no policy is
// loaded. The start draws are recognised in start_recognition.h.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu/diagnostics/start_recognition.h"

namespace gpu {

// VANTOR_NATIVE_START_VARIATION, read once: 0 unset or empty, -1 any other
// value (no variation is known).
int StartVariation();
int StartVariationFor(const char* value);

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
// The draws recognised as the start sequence's so far (the swap record's
// "start_draws"); draw translation notes each one.
void NoteStartDraw();
std::uint64_t StartDrawCount();

// Loads the policy once; nothing is loaded.
const StartPolicy& LoadStartPolicy();
// The loaded policy as a JSON object, or null.
std::string StartPolicyJson();

// A copy of guest physical memory; empty when the range leaves the 512 MiB window.
std::vector<std::uint8_t> CopyGuestRange(const std::uint8_t* base, std::uint32_t physical, std::uint32_t size);
// Each word as four big-endian bytes.
std::vector<std::uint8_t> WordsToBytes(const std::uint32_t* words, std::size_t count);

}  // namespace gpu

#pragma once
// What draw translation asks of the start probe and the start policy: the
// variation selection, and the policy folder of VANTOR_NATIVE_START_POLICY
// ("policy.tsv" and the two compiled modules it names by digest), both
// developer tools read once with diagnostics on. The start draws are
// recognised in start_recognition.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/diagnostics/start_recognition.h"

namespace gpu {

// VANTOR_NATIVE_START_VARIATION, read once: 0 with diagnostics off, unset or
// empty, 1 for exactly "B1", -1 for any other value.
int StartVariation();
// The selection a text gives with diagnostics on.
int StartVariationFor(const char* value);

// The start policy draw translation reads. `loaded`: a policy folder is
// configured; `usable`: all seven fields are there and both modules have
// their digests; otherwise `error` says why.
struct StartPolicy {
  bool loaded = false;
  bool usable = false;
  std::string error;
  std::string folder;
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

// Loads the policy once for the process.
const StartPolicy& LoadStartPolicy();
// The policy of `folder` (nullopt or empty: none configured).
StartPolicy LoadStartPolicyFrom(bool diagnostics, const std::optional<std::string>& folder);
// The bytes of the module `name` in the policy folder when their SHA-256 is `digest`.
std::shared_ptr<const std::vector<std::uint8_t>> LoadStartPolicyDxil(const std::string& folder,
                                                                      const std::string& name,
                                                                      const std::string& digest);
// The loaded policy as a JSON object, or null when none is configured.
std::string StartPolicyJson();
std::string StartPolicyJsonOf(const StartPolicy& policy, std::uint64_t selections);
// Counts a draw that selected the policy's modules; answers the count before.
std::uint64_t NoteStartPolicySelection();

// A copy of guest physical memory; empty when the range leaves the 512 MiB window.
std::vector<std::uint8_t> CopyGuestRange(const std::uint8_t* base, std::uint32_t physical, std::uint32_t size);
// Each word as four big-endian bytes.
std::vector<std::uint8_t> WordsToBytes(const std::uint32_t* words, std::size_t count);

}  // namespace gpu

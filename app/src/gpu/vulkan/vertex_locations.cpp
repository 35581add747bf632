// The manifest is matched with PCRE2, whose matcher keeps its backtracking
// state on the heap: a recursive matcher runs out of stack on a long body.

#include "gpu/vulkan/vertex_locations.h"

// Reads vertex input names and their location numbers out of manifest text with two patterns: one
// finds the object's body, the other steps through its entries into the caller's map. The define
// must precede pcre2.h, where it selects the 8-bit functions behind the unsuffixed names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <charconv>
#include <memory>

namespace gpu::vulkan {
namespace {

// The body runs to the first closing brace, so it cannot hold nested objects, and an empty object
// does not match at all.
constexpr const char* kObjectPattern = R"re("vertex_input_locations"\s*:\s*\{([^}]+)\})re";
// Takes entries such as "TEXCOORD0": [3]; a name without trailing digits is passed over.
constexpr const char* kEntryPattern = R"re("([A-Z]+[0-9]+)"\s*:\s*\[\s*([0-9]+)\s*\])re";

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using Match = std::unique_ptr<pcre2_match_data, MatchDeleter>;

// A pattern that fails to compile gives a null Code, which the caller tests.
Code Compile(const char* pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr));
}

// Group `group` of the last match, as a view into `subject`.
std::string_view Group(pcre2_match_data* data, std::string_view subject, int group) {
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  return subject.substr(ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]);
}

// Negative results cover both no match and a matcher error, and both read as false.
bool MatchAt(const Code& code, const Match& data, std::string_view subject, std::size_t start) {
  return pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, data.get(),
                     nullptr) >= 0;
}

}  // namespace

// On false the map is empty and `reason` is set; on true `reason` is null. A repeated name keeps
// its last number.
bool ReadVertexLocations(std::string_view manifest, std::map<std::string, std::uint32_t>& locations,
                         const char*& reason) {
  locations.clear();
  static const Code object = Compile(kObjectPattern);
  static const Code entry = Compile(kEntryPattern);
  reason = "native-vulkan-vertex-location-manifest";
  if (!object || !entry) return false;
  const Match object_match(pcre2_match_data_create_from_pattern(object.get(), nullptr));
  if (!object_match || !MatchAt(object, object_match, manifest, 0)) return false;
  const std::string_view body = Group(object_match.get(), manifest, 1);
  const Match entry_match(pcre2_match_data_create_from_pattern(entry.get(), nullptr));
  if (!entry_match) return false;
  for (std::size_t at = 0; at < body.size() && MatchAt(entry, entry_match, body, at);) {
    const std::string_view name = Group(entry_match.get(), body, 1);
    const std::string_view digits = Group(entry_match.get(), body, 2);
    std::uint32_t location = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), location);
    // A number beyond 32 bits names no location a shader can have.
    if (parsed.ec == std::errc()) locations[std::string(name)] = location;
    // Continues behind the whole match; an entry is never zero characters long, so the loop always
    // advances.
    at = pcre2_get_ovector_pointer(entry_match.get())[1];
  }
  if (locations.empty()) {
    reason = "native-vulkan-vertex-locations-empty";
    return false;
  }
  reason = nullptr;
  return true;
}

}  // namespace gpu::vulkan

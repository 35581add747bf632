#pragma once
// What the package builder checks in a SPIR-V module: entry points,
// capabilities, extensions, descriptor bindings, the push-constant block and
// the vertex inputs.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quenmark::shaderpack {

struct SpirvBinding {
  std::uint32_t set = 0;
  std::uint32_t binding = 0;
  std::string kind;    // contract kind: "sampled-image", "sampler[]", "uniform-buffer", ...
  // storage images: the image format's name; uniform buffers: block size;
  // a fixed array of samplers or sampled images: its length (empty for one).
  std::string format;
};

struct SpirvInterface {
  std::vector<std::pair<std::uint32_t, std::string>> entry_points;  // execution model, name
  std::vector<std::string> capabilities;
  std::vector<std::string> extensions;
  std::vector<SpirvBinding> bindings;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> push_range;  // first byte, one past the last
  std::set<std::uint32_t> input_locations;
};

// False with `error` set when the words are not a module the builder understands.
bool InspectSpirv(const std::vector<std::uint32_t>& words, SpirvInterface& out, std::string& error);

}  // namespace quenmark::shaderpack

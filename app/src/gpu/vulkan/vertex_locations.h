#pragma once
// The vertex-input locations of the Vulkan shader package's manifest: the
// "vertex_input_locations" object, each member an attribute name (a semantic
// name and its index, such as TEXCOORD1) with its location in a one-element array.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace gpu::vulkan {

// Fills `locations` (emptied first) from the manifest text; false with
// "native-vulkan-vertex-location-manifest" when the object is missing and
// "native-vulkan-vertex-locations-empty" when it names no location. A later
// member of the same name replaces an earlier one.
bool ReadVertexLocations(std::string_view manifest, std::map<std::string, std::uint32_t>& locations,
                         const char*& reason);

}  // namespace gpu::vulkan

#pragma once
// The Vulkan backend's lookups of the host's named timing slots and counters.

#include <cstddef>
#include <string_view>

#include "gpu/host/measurement.h"

namespace gpu::vulkan {

// The index of a named slot or counter (the table's size when the name is unknown).
template <std::size_t N>
int IndexNamed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return static_cast<int>(N);
}

inline int SlotIndex(std::string_view name) { return IndexNamed(kSlotNames, name); }
inline int CounterIndex(std::string_view name) { return IndexNamed(kCounterNames, name); }

}  // namespace gpu::vulkan

#pragma once
// Whether an address lies in readable memory of this process; safe to call from
// a fault handler (no allocation, no locks).

#include <cstdint>

namespace quenmark::platform {

// True, with the first address and the end (one past the last) of the mapped
// region holding `address`, when that region is mapped with any access (read,
// write or execute, execute-only included). False, outputs untouched, for an
// unmapped address or a region without access (reserved or guard pages).
bool ReadableRange(std::uintptr_t address, std::uintptr_t& first, std::uintptr_t& end);

}  // namespace quenmark::platform

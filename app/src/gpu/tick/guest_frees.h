// Frame interpolation's list of guest blocks freed while it collects
// transforms, so it never reads a freed block.
#pragma once

#include <cstdint>

namespace gpu::tick {

// Notes the guest address of a block about to be freed.
void NoteGuestFree(uint32_t address);

}  // namespace gpu::tick
